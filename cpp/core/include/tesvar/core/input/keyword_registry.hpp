// The input keyword declarations as plain data: every keyword's name, value
// type, default, documentation group, allowed values and help text, in
// declaration order. The Python-facing registry is built from this table.
// A note beside a keyword tells the manual what this program does with it
// where the help text alone would promise more. Every integer option carries
// the range of values it accepts: the parser refuses the others, the manual
// shows it and the methods check their options against it. A threshold or
// tolerance carries the least value it accepts, which the parser and the
// manual use the same way.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace tesvar::core::input {

// Default of a list keyword: an empty list.
struct EmptyList {
    bool operator==(const EmptyList&) const { return true; }
};

using KeywordDefault = std::variant<std::string_view, long long, double, bool, EmptyList>;

// The values an integer option accepts, both ends included (each element of
// an int_list).
struct IntRange {
    long long lo;
    long long hi;
    bool operator==(const IntRange& o) const { return lo == o.lo && hi == o.hi; }
};

struct KeywordDecl {
    std::string_view name;
    std::string_view dtype;  // one of dtype_names()
    KeywordDefault default_value;
    std::string_view group;
    bool restricted = false;                // whether `allowed` applies
    std::vector<std::string_view> allowed;  // legal values, in display order
    std::string_view help;
    std::string_view note{};  // empty when the help text says it all
    std::optional<IntRange> range{};  // set for every int and int_list keyword
    // A bool keyword that `range` depends on: while that keyword is false the
    // option is not used and its value need only fit 64 bits. Empty when the
    // range always applies.
    std::string_view range_if{};
    // Set for a float keyword that is a threshold or a tolerance: the least
    // value it accepts (values below it mean nothing, or the same as it).
    std::optional<double> float_min{};
};

// An integer option that a method reads and no keyword declares: it is read
// from $rem all the same, so the manual lists it with what the method
// assumes when it is absent.
struct UndeclaredIntOption {
    std::string_view name;
    IntRange range;
    long long default_value;
    std::string_view group;
    std::string_view help;
};

// The six value types, in converter-table order.
const std::vector<std::string_view>& dtype_names();

// The declared keywords, in declaration order.
const std::vector<KeywordDecl>& keyword_declarations();

// The undeclared integer options, each with its range.
const std::vector<UndeclaredIntOption>& undeclared_int_options();

// The range of the integer option `name`, declared or undeclared; throws
// std::out_of_range for a name that has none.
IntRange int_range(std::string_view name);

// The undeclared option `name`; throws std::out_of_range for any other name.
const UndeclaredIntOption& undeclared_int_option(std::string_view name);

}  // namespace tesvar::core::input

// The input keyword declarations as plain data: every keyword's name, value
// type, default, documentation group, allowed values and help text, in
// declaration order. The Python-facing registry is built from this table.
// A note beside a keyword tells the manual what this program does with it
// where the help text alone would promise more.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

namespace tesvar::core::input {

// Default of a list keyword: an empty list.
struct EmptyList {
    bool operator==(const EmptyList&) const { return true; }
};

using KeywordDefault = std::variant<std::string_view, long long, double, bool, EmptyList>;

struct KeywordDecl {
    std::string_view name;
    std::string_view dtype;  // one of dtype_names()
    KeywordDefault default_value;
    std::string_view group;
    bool restricted = false;                // whether `allowed` applies
    std::vector<std::string_view> allowed;  // legal values, in display order
    std::string_view help;
    std::string_view note{};  // empty when the help text says it all
};

// The six value types, in converter-table order.
const std::vector<std::string_view>& dtype_names();

// The declared keywords, in declaration order.
const std::vector<KeywordDecl>& keyword_declarations();

}  // namespace tesvar::core::input

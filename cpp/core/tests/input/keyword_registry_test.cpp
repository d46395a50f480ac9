/*
 * Checks the keyword tables for internal consistency and pins the limits that the methods depend
 * on. Three tests walk the declarations and compare each type, default, range and condition;
 * another looks up chosen names through int_range(). The last covers the integer options held in a
 * separate table, which int_range() must also resolve. No test leaves state for another, so they
 * can run in any order.
 */
#include "tesvar/core/input/keyword_registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <variant>

namespace ti = tesvar::core::input;

TEST(KeywordRegistry, EveryIntegerKeywordAndOnlyThoseHasARangeHoldingItsDefault) {
    for (const ti::KeywordDecl& decl : ti::keyword_declarations()) {
        const bool integer = decl.dtype == "int" || decl.dtype == "int_list";
        // Fatal on mismatch, because the lines below dereference the optional range.
        ASSERT_EQ(decl.range.has_value(), integer) << decl.name;
        if (!integer) continue;
        EXPECT_LE(decl.range->lo, decl.range->hi) << decl.name;
        // get_if gives null when the default holds another type, so such a keyword skips the
        // bounds check.
        if (const auto* def = std::get_if<long long>(&decl.default_value)) {
            EXPECT_GE(*def, decl.range->lo) << decl.name;
            EXPECT_LE(*def, decl.range->hi) << decl.name;
        }
        EXPECT_EQ(ti::int_range(decl.name), *decl.range) << decl.name;
    }
}

TEST(KeywordRegistry, ARangeDependsOnlyOnABoolKeyword) {
    // Gathered in a pass of its own, so a condition may name a bool declared later in the table.
    std::set<std::string> bools;
    for (const auto& decl : ti::keyword_declarations())
        if (decl.dtype == "bool") bools.insert(std::string(decl.name));
    int conditional = 0;
    for (const auto& decl : ti::keyword_declarations()) {
        if (decl.range_if.empty()) continue;
        ++conditional;
        EXPECT_TRUE(decl.range.has_value()) << decl.name;
        EXPECT_EQ(bools.count(std::string(decl.range_if)), 1u) << decl.name;
    }
    // An exact count: a second conditional range fails here until the test is updated.
    EXPECT_EQ(conditional, 1);
    EXPECT_EQ(ti::int_range("oo_multistart"), (ti::IntRange{1, 2147483647}));
}

TEST(KeywordRegistry, RangesTheMethodsRelyOn) {
    // A series of n commutators divides by n!, which a double holds up to 170!.
    for (const char* name : {"harvil_n_comm", "ccsd_n_comm", "dalvene_bch_order"})
        EXPECT_EQ(ti::int_range(name).hi, 170) << name;
    EXPECT_EQ(ti::int_range("n_generators").lo, 1);
    // With the upper end pinned above, this fixes harvil_n_comm to 1 through 170.
    EXPECT_EQ(ti::int_range("harvil_n_comm").lo, 1);
    EXPECT_EQ(ti::int_range("harvil_max_body").lo, 2);
    EXPECT_EQ(ti::int_range("ccsd_max_body").lo, 2);
    EXPECT_EQ(ti::int_range("dalvene_order"), (ti::IntRange{2, 2}));  // doubles only
    EXPECT_EQ(ti::int_range("checkpoints").lo, 1);
}

TEST(KeywordRegistry, ThresholdsHaveALeastValueHoldingTheirDefault) {
    std::set<std::string> with_min;
    for (const ti::KeywordDecl& decl : ti::keyword_declarations()) {
        if (!decl.float_min) continue;
        with_min.insert(std::string(decl.name));
        ASSERT_EQ(decl.dtype, "float") << decl.name;
        EXPECT_EQ(*decl.float_min, 0.0) << decl.name;
        EXPECT_GE(std::get<double>(decl.default_value), *decl.float_min) << decl.name;
    }
    // Compares the whole set, so giving another keyword a minimum, or dropping one, fails here.
    EXPECT_EQ(with_min, (std::set<std::string>{"avas_threshold", "pool_tol", "trunc_eps",
                                               "harvil_band_lo", "harvil_band_hi",
                                               "dalvene_residual_tol", "sotran_res_tol"}));
}

TEST(KeywordRegistry, UndeclaredOptionsAreNoKeywordsAndUnknownNamesHaveNoRange) {
    for (const auto& option : ti::undeclared_int_options()) {
        for (const auto& decl : ti::keyword_declarations()) EXPECT_NE(decl.name, option.name);
        EXPECT_EQ(ti::int_range(option.name), option.range);
        // Compares addresses: the lookup must return the table's own element, not an equal copy.
        EXPECT_EQ(&ti::undeclared_int_option(option.name), &option);
        // the manual lists it with its default, group and help like a keyword
        EXPECT_GE(option.default_value, option.range.lo) << option.name;
        EXPECT_LE(option.default_value, option.range.hi) << option.name;
        EXPECT_FALSE(option.group.empty()) << option.name;
        EXPECT_FALSE(option.help.empty()) << option.name;
    }
    EXPECT_THROW(ti::int_range("bogus"), std::out_of_range);
    // Unlike int_range(), this lookup does not reach into the declared keywords.
    EXPECT_THROW(ti::undeclared_int_option("harvil_n_comm"), std::out_of_range);  // declared
    EXPECT_THROW(ti::int_range("pool_tol"), std::out_of_range);  // a float keyword
}

/*
 * Tabulates which products count as number-diagonal: at each index creations and annihilations
 * must balance, in any order. Two creations against one annihilation at index 1 fail, as does a
 * creation at 2 paired with an annihilation at 1.
 */
#include "tesvar/core/common/fermion.hpp"

#include <gtest/gtest.h>

using tesvar::core::Term;

TEST(Terms, NumberDiagonal) {
    struct Case {
        Term term;
        bool diagonal;
    };
    const Case cases[] = {
        {{}, true},
        {{{3, 1}, {3, 0}}, true},
        {{{3, 0}, {3, 1}}, true},
        {{{3, 1}, {1, 1}, {3, 0}, {1, 0}}, true},
        {{{1, 1}, {3, 1}, {3, 0}, {1, 0}}, true},
        {{{1, 1}, {1, 0}, {1, 1}, {1, 0}}, true},
        {{{2, 1}, {1, 0}}, false},
        {{{2, 1}}, false},
        {{{1, 1}, {1, 1}, {1, 0}}, false},
        // Other actions count as neither creation nor annihilation.
        {{{1, 1}, {1, 0}, {4, 2}}, true},
        {{{4, 2}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(tesvar::core::number_diagonal(c.term), c.diagonal);
}

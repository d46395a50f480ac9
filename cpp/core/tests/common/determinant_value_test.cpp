/*
 * Checks the value, +1, -1 or 0, that determinant_sign gives a ladder term on a determinant
 * described by its list of occupied spin-orbitals.
 */
#include "tesvar/core/common/determinant_value.hpp"

#include <gtest/gtest.h>

#include "common/test_terms.hpp"

using tesvar::core::determinant_sign;
using tesvar::core::Term;
using tesvar::core::test::term;

TEST(DeterminantSign, SignFollowsBodyRank) {
    const std::vector<bool> occ{true, true, true, true, false, false};
    EXPECT_EQ(determinant_sign(term({}), occ), 1);
    EXPECT_EQ(determinant_sign(term({{1, 1}, {1, 0}}), occ), 1);
    // Moving the first annihilator past the inner creator costs one sign, so two number operators
    // in this order give -1. For k of them the swaps number k(k-1)/2: 3 for k = 3, 6 for k = 4.
    EXPECT_EQ(determinant_sign(term({{1, 1}, {0, 1}, {1, 0}, {0, 0}}), occ), -1);
    EXPECT_EQ(determinant_sign(term({{2, 1}, {1, 1}, {0, 1}, {2, 0}, {1, 0}, {0, 0}}), occ), -1);
    EXPECT_EQ(determinant_sign(
                  term({{3, 1}, {2, 1}, {1, 1}, {0, 1}, {3, 0}, {2, 0}, {1, 0}, {0, 0}}), occ),
              1);
}

TEST(DeterminantSign, OffDiagonalOrEmptyOrbitalsVanish) {
    const std::vector<bool> occ{true, true, false, false};
    EXPECT_EQ(determinant_sign(term({{2, 1}, {2, 0}}), occ), 0);          // empty orbital
    EXPECT_EQ(determinant_sign(term({{2, 1}, {0, 0}}), occ), 0);          // excitation
    EXPECT_EQ(determinant_sign(term({{1, 1}, {0, 1}, {1, 0}, {2, 0}}), occ), 0);
    // An index past the end of the list counts as empty instead of raising an error.
    EXPECT_EQ(determinant_sign(term({{9, 1}, {9, 0}}), occ), 0);          // beyond the list
    EXPECT_EQ(determinant_sign(term({{0, 0}, {0, 1}}), occ), 0);          // not canonical
    EXPECT_EQ(determinant_sign(term({{0, 1}}), occ), 0);
}

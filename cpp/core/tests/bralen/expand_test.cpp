#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tesvar/core/bralen/bralen.hpp"

namespace bc = tesvar::core::bralen;
using C = std::complex<double>;

namespace {

bc::Row row(std::uint64_t lo, std::uint64_t hi, C c) { return bc::Row{bc::Mask128{lo, hi}, c}; }

}  // namespace

TEST(BralenMerge, SortsSumsAndCuts) {
    const auto out = bc::merge_rows({row(5, 0, 1), row(1, 1, 2), row(5, 0, 3), row(2, 0, 4)}, 1e-12);
    ASSERT_EQ(out.size(), 3U);
    EXPECT_EQ(out[0].mask, (bc::Mask128{2, 0}));
    EXPECT_EQ(out[1].mask, (bc::Mask128{5, 0}));
    EXPECT_EQ(out[2].mask, (bc::Mask128{1, 1}));
    EXPECT_EQ(out[0].c, C(4));
    EXPECT_EQ(out[1].c, C(4));
    EXPECT_EQ(out[2].c, C(2));
}

TEST(BralenMerge, UnsignedOrderAndStrictCut) {
    const auto out = bc::merge_rows(
        {row(~0ULL, 0, 1), row(1, 0, 1), row(0, 1, 1), row(0, 0, 1), row(7, 0, 1e-12), row(9, 0, 2e-12),
         row(3, 0, 1), row(3, 0, -1)},
        1e-12);
    ASSERT_EQ(out.size(), 5U);
    EXPECT_EQ(out[0].mask, (bc::Mask128{0, 0}));
    EXPECT_EQ(out[1].mask, (bc::Mask128{1, 0}));
    EXPECT_EQ(out[2].mask, (bc::Mask128{9, 0}));
    EXPECT_EQ(out[3].mask, (bc::Mask128{~0ULL, 0}));
    EXPECT_EQ(out[4].mask, (bc::Mask128{0, 1}));
    EXPECT_TRUE(bc::merge_rows({}, 1e-12).empty());
}

TEST(BralenMerge, RefusesNonFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(bc::merge_rows({row(1, 0, 1), row(2, 0, C(nan, 0))}, 1e-12), std::domain_error);
    EXPECT_THROW(bc::merge_rows({row(1, 0, C(0, -inf))}, 1e-12), std::domain_error);
}

TEST(BralenProduct, RowMajorPairsWithSigns) {
    // g0 g1 times g0 g1 is -1; g0 times g0 is +1; g64 times g63 is -g63 g64.
    const auto out = bc::product_rows({row(3, 0, 2), row(1ULL << 63, 0, 1)}, {row(3, 0, 1), row(0, 1, C(0, 1))});
    ASSERT_EQ(out.size(), 4U);
    EXPECT_EQ(out[0].mask, (bc::Mask128{0, 0}));
    EXPECT_EQ(out[0].c, C(-2));
    EXPECT_EQ(out[1].mask, (bc::Mask128{3, 1}));
    EXPECT_EQ(out[1].c, C(0, 2));
    EXPECT_EQ(out[3].mask, (bc::Mask128{1ULL << 63, 1}));
    EXPECT_EQ(out[3].c, C(0, 1));  // g63 then g64: already ascending
}

TEST(BralenExpand, LadderTermTable) {
    // Number operator: 1/2 + i/2 g_2p g_2p+1.
    auto out = bc::expand_term({{2, true}, {2, false}}, 2.0, 1e-12);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].mask, (bc::Mask128{0, 0}));
    EXPECT_EQ(out[0].c, C(1));
    EXPECT_EQ(out[1].mask, (bc::Mask128{0x30, 0}));
    EXPECT_EQ(out[1].c, C(0, 1));
    // a_p a_p^dagger: the pair with the opposite sign.
    out = bc::expand_term({{2, false}, {2, true}}, 2.0, 1e-12);
    EXPECT_EQ(out[1].c, C(0, -1));
    // (a_p^dagger)^2 = 0: every row cancels.
    EXPECT_TRUE(bc::expand_term({{5, true}, {5, true}}, 1.0, 1e-12).empty());
    // Rows of half the coefficient fall under the cut.
    EXPECT_TRUE(bc::expand_term({{5, true}}, 2e-12, 1e-12).empty());
    // The empty term is the identity row, not merged, even when zero.
    out = bc::expand_term({}, 0.0, 1e-12);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].c, C(0));
    // Spin-orbital 32 lands in the high word.
    out = bc::expand_term({{32, true}}, 1.0, 1e-12);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].mask, (bc::Mask128{0, 1}));
    EXPECT_EQ(out[1].mask, (bc::Mask128{0, 2}));
    EXPECT_EQ(out[1].c, C(0, -0.5));
    EXPECT_THROW(bc::expand_term({{64, true}}, 1.0, 1e-12), std::out_of_range);
}

TEST(BralenExpand, FourBodyTermHasAllSixteenPairsOfModes) {
    // a3^dagger a2^dagger a1 a0 on distinct spin-orbitals: 2^4 rows of magnitude 1/16.
    const auto out = bc::expand_term({{3, true}, {2, true}, {1, false}, {0, false}}, 1.0, 1e-12);
    ASSERT_EQ(out.size(), 16U);
    for (const auto& r : out) {
        EXPECT_DOUBLE_EQ(std::abs(r.c), 1.0 / 16.0);
        EXPECT_EQ(bc::popcount64(r.mask.lo), 4U);
    }
}

TEST(BralenTermOrder, FollowsTheLadderStringsAndMovesReturningTerms) {
    const bc::PackedTerm one{0, 0}, n0{1, 1}, n1{2, 2};
    const C i(0.0, 1.0);
    using Order = std::vector<bc::PackedTerm>;
    struct Case {
        const char* name;
        std::vector<bc::Row> rows;
        Order want;
    };
    const std::vector<Case> cases = {
        // i(1 - 2 n0): a0+ a0 comes before a0 a0+, which brings the constant.
        {"pair", {row(0b11, 0, 1)}, {n0, one}},
        // the constant cancels on a0 a0+ and returns, last, with a1 a1+
        {"cancel and return", {row(0, 0, -i), row(0b11, 0, 1), row(0b1100, 0, 1)}, {n0, n1, one}},
        // strings below the cancellation threshold never enter; rows at or below tol are skipped
        {"tiny", {row(0b11, 0, 1e-10), row(0b1100, 0, 1e-13)}, {}},
        {"skipped row", {row(0b11, 0, 1e-13), row(0b1100, 0, 1)}, {n1, one}},
        // an odd number of singles has no number-conserving part
        {"odd", {row(0b1, 0, 1), row(0b111, 0, 1)}, {}},
        // singles on spin-orbitals 0 and 1: the creator on the lower mode first,
        // a0+ a1, then a1+ a0
        {"singles", {row(0b101, 0, 1)}, {bc::PackedTerm{1, 2}, bc::PackedTerm{2, 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(bc::normal_ordered_term_order(c.rows, 1e-12), c.want) << c.name;
}

// When a sub-step's series counts as not converged at its last order.
#include "tesvar/core/series/series.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ts = tesvar::core::series;
using tesvar::core::Complex;

namespace {

// Runs every order with one contribution of modulus `size` (after weighting).
ts::SubstepSeries run_to_last_order(double eps, double coefficient) {
    ts::SubstepSeries s(eps);
    while (s.next_order()) {
        s.weigh();
        s.contribution(Complex(coefficient, 0.0));
    }
    return s;
}

}  // namespace

TEST(SeriesLimit, OnlyTheLastOrderCanDiverge) {
    ts::SubstepSeries s(100.0);
    ASSERT_TRUE(s.next_order());
    s.weigh();
    s.contribution(Complex(1.0, 0.0));
    EXPECT_FALSE(s.diverged(1.0));  // more orders may still follow
}

TEST(SeriesLimit, LastOrderTotalAgainstTheInputScale) {
    // eps = 5: the order-23 weight 5^23/23! is about 4.6e-7 -> diverged for a
    // unit input, not for an input a hundred times larger.
    const auto big = run_to_last_order(5.0, 1.0);
    EXPECT_EQ(big.order(), ts::kMaxSubstepOrder);
    EXPECT_GT(big.added(), 1e-8);
    EXPECT_TRUE(big.diverged(1.0));
    EXPECT_TRUE(big.diverged(0.0));  // the scale never drops below 1
    EXPECT_FALSE(big.diverged(1e2));
    // eps = 1: 1/23! is negligible.
    EXPECT_FALSE(run_to_last_order(1.0, 1.0).diverged(1.0));
    // Overflowed or NaN totals never pass.
    EXPECT_TRUE(run_to_last_order(1e300, 1e300).diverged(1.0));
    EXPECT_TRUE(run_to_last_order(std::nan(""), 1.0).diverged(1.0));
}

TEST(SeriesLimit, UnconvergedBoundIsRelativeAboveAUnitInput) {
    EXPECT_TRUE(ts::substep_unconverged(1e-8, 0.5));
    EXPECT_FALSE(ts::substep_unconverged(0.99e-8, 0.5));
    EXPECT_TRUE(ts::substep_unconverged(2e-8, 2.0));
    EXPECT_FALSE(ts::substep_unconverged(1.9e-8, 2.0));
}

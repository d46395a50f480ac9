/*
 * Checks the rules that steer a truncated exponential series: which terms are kept, how the
 * weights grow and when summing may stop. A SubstepSeries is driven in a fixed cycle: next_order
 * opens an order, weigh updates the weight, contribution is called for each term, and only then do
 * added and converged describe that order.
 */
#include "tesvar/core/series/series.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace ts = tesvar::core::series;
using tesvar::core::Complex;

TEST(Series, BodyRankLengthRule) {
    struct Case {
        std::size_t length;
        long long max_body;
        bool kept;
    };
    // A term is kept when its length is at most twice max_body, so 3 fails for 1 and 4 passes for
    // 2. The LLONG_MAX and LLONG_MIN rows rule out a plain doubling, which would overflow.
    const Case cases[] = {
        {0, 0, true},  {2, 0, false},       {0, -1, false},       {2, 1, true},
        {3, 1, false}, {4, 2, true},        {5, 2, false},        {6, 2, false},
        {8, LLONG_MAX, true}, {0, LLONG_MIN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ts::keeps_length(c.length, c.max_body), c.kept)
            << "L=" << c.length << " max_body=" << c.max_body;
}

TEST(Series, CutIsStrict) {
    EXPECT_FALSE(ts::survives_cut(Complex(1e-12, 0.0), ts::kAlgebraCut));
    EXPECT_TRUE(ts::survives_cut(Complex(0.0, 1.1e-12), ts::kAlgebraCut));
    // NaN fails the comparison, and so does an exact zero with a cut of zero.
    EXPECT_FALSE(ts::survives_cut(Complex(std::nan(""), 0.0), 0.0));
    EXPECT_FALSE(ts::survives_cut(Complex(0.0, -0.0), 0.0));
}

TEST(Series, SubstepWeightsAreEpsPowerOverFactorial) {
    const double eps = 0.3 / 16;
    ts::SubstepSeries s(eps);
    double expected = 1.0;
    int orders = 0;
    while (s.next_order()) {
        ++orders;
        // Repeats the running product in the same steps, which is why weigh can be compared
        // exactly while the closed formula needs a tolerance.
        expected *= eps / orders;
        EXPECT_EQ(s.order(), orders);
        EXPECT_EQ(s.weigh(), expected);
        EXPECT_NEAR(s.weight(), std::pow(eps, orders) / std::tgamma(orders + 1.0),
                    1e-14 * s.weight());
    }
    // next_order alone ends the loop at the highest order; convergence is left for the caller to
    // ask about.
    EXPECT_EQ(orders, ts::kMaxSubstepOrder);
}

TEST(Series, SubstepStopsOnSmallOrderTotal) {
    ts::SubstepSeries s(1e-3);
    ASSERT_TRUE(s.next_order());
    s.weigh();
    // Two contributions whose moduli sum to 2e-3: not converged.
    Complex w = s.contribution(Complex(0.0, 1.0));
    EXPECT_EQ(w, Complex(0.0, 1e-3));
    s.contribution(Complex(-1.0, 0.0));
    // Moduli are added, 1e-3 + 1e-3, so contributions cannot cancel and fake convergence.
    EXPECT_DOUBLE_EQ(s.added(), 2e-3);
    EXPECT_FALSE(s.converged());
    // The next order restarts the total; a tiny commutator converges.
    ASSERT_TRUE(s.next_order());
    s.weigh();
    // The second weight is 1e-3^2 / 2 = 5e-7, so this adds only 5e-16.
    s.contribution(Complex(1e-9, 0.0));
    EXPECT_TRUE(s.converged());
    // A zero angle converges at the first order.
    ts::SubstepSeries z(0.0);
    ASSERT_TRUE(z.next_order());
    z.weigh();
    z.contribution(Complex(5.0, 5.0));
    EXPECT_TRUE(z.converged());
}

TEST(Series, SubstepAngleDividesAsFloat) {
    EXPECT_EQ(ts::substep_angle(1.0, 16), 0.0625);
    EXPECT_EQ(ts::substep_angle(-0.5, 3), -0.5 / 3.0);
}

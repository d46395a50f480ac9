/*
 * Checks the angle search with made-up energy curves whose minima are known in closed form. The
 * search scans a fixed grid, picks the first lowest point and refines within one grid step on
 * either side by golden-section steps. The tests cover the grid values and the selection rule
 * separately, then the full search on interior, edge, flat and tied minima. One test records every
 * evaluation to pin down their number and order.
 */
#include "tesvar/core/angle/angle_search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ta = tesvar::core::angle;

namespace {
constexpr double kPi = 3.141592653589793;
}

TEST(AngleSearch, GridIsNumpyLinspace) {
    // numpy.linspace(-math.pi/2, math.pi/2, 21), bit for bit.
    const double expected[ta::kGridPoints] = {
        -0x1.921fb54442d18p+0, -0x1.69e9565708efcp+0, -0x1.41b2f769cf0e0p+0,
        -0x1.197c987c952c4p+0, -0x1.e28c731eb6950p-1, -0x1.921fb54442d18p-1,
        -0x1.41b2f769cf0e0p-1, -0x1.e28c731eb6950p-2, -0x1.41b2f769cf0e0p-2,
        -0x1.41b2f769cf0e0p-3, 0x0.0p+0,              0x1.41b2f769cf0e0p-3,
        0x1.41b2f769cf0e0p-2,  0x1.e28c731eb6950p-2,  0x1.41b2f769cf0e0p-1,
        0x1.921fb54442d18p-1,  0x1.e28c731eb6950p-1,  0x1.197c987c952c4p+0,
        0x1.41b2f769cf0e0p+0,  0x1.69e9565708efcp+0,  0x1.921fb54442d18p+0,
    };
    const auto grid = ta::angle_grid();
    for (int i = 0; i < ta::kGridPoints; ++i) EXPECT_EQ(grid[i], expected[i]) << i;
}

TEST(AngleSearch, FirstMinimumRules) {
    const double nan = std::nan("");
    EXPECT_EQ(ta::first_minimum({3.0, 1.0, 2.0, 1.0}), 1u);
    // The first NaN wins, even over the lower 0.0 after it. The other two cases show that ties go
    // to the earliest index.
    EXPECT_EQ(ta::first_minimum({3.0, 1.0, nan, 0.0, nan}), 2u);
    EXPECT_EQ(ta::first_minimum({2.0, 2.0}), 0u);
}

TEST(AngleSearch, FindsInteriorMinimum) {
    for (double target : {0.3, -1.2, 0.0, 1.5, -0.05}) {
        auto e = [target](double t) { return -std::cos(2.0 * (t - target)); };
        EXPECT_NEAR(ta::optimal_angle(e), target, 1e-7) << target;
    }
}

TEST(AngleSearch, MinimumPastGridEndStaysInsideBracket) {
    // Increasing energy: the best grid point is -pi/2 and the bracket reaches
    // one grid step below it.
    auto e = [](double t) { return t; };
    const double r = ta::optimal_angle(e);
    // One grid step is pi/20, so the lower bracket end is -pi/2 - pi/20 = -11pi/20.
    EXPECT_NEAR(r, -11 * kPi / 20, 1e-7);
}

TEST(AngleSearch, FlatCurveEndsJustBelowMinusNinePiOverTwenty) {
    auto e = [](double) { return -1.25; };
    // All grid points tie, so the first one, -pi/2, is bracketed by -11pi/20 and -9pi/20. Equal
    // energies then move the search toward the upper end.
    const double r = ta::optimal_angle(e);
    EXPECT_LT(r, -9 * kPi / 20);
    EXPECT_NEAR(r, -9 * kPi / 20, 1e-7);
    EXPECT_NEAR(r, -1.4137168, 1e-7);
}

TEST(AngleSearch, EvaluatesGridThenPairsAfresh) {
    std::vector<double> seen;
    auto e = [&seen](double t) {
        seen.push_back(t);
        return (t - 0.4) * (t - 0.4);
    };
    ta::optimal_angle(e);
    // 21 grid points plus 30 golden steps of two evaluations each make 81.
    ASSERT_EQ(seen.size(), 81u);
    const auto grid = ta::angle_grid();
    for (int i = 0; i < ta::kGridPoints; ++i) EXPECT_EQ(seen[i], grid[i]);
    // Each golden step evaluates its lower interior point first.
    for (std::size_t i = 21; i < seen.size(); i += 2) EXPECT_LT(seen[i], seen[i + 1]);
}

TEST(AngleSearch, TiedGridMinimaBracketTheFirst) {
    // Equal lowest energies at -pi/4 and +pi/4 (|t| = pi/4 wells); the
    // search refines the left one.
    auto e = [](double t) {
        const double d = std::fabs(std::fabs(t) - kPi / 4);
        return d * d;
    };
    EXPECT_NEAR(ta::optimal_angle(e), -kPi / 4, 1e-7);
}

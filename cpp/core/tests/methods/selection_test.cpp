#include "tesvar/core/methods/methods.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

namespace mc = tesvar::core::methods;
using tesvar::core::ActiveWindow;
using tesvar::core::opposite_spin_double;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ArgmaxCase {
    std::vector<double> values;
    std::size_t expected;
};
}  // namespace

TEST(ArgmaxFirst, FollowsNumpyRules) {
    const std::vector<ArgmaxCase> cases = {
        {{0.5}, 0},
        {{0.1, 0.3, 0.2}, 1},
        {{0.3, 0.1, 0.3}, 0},          // tie: first
        {{0.0, 0.0, 0.0}, 0},          // all zero: first
        {{0.1, kNaN, 0.9, kNaN}, 1},   // first NaN wins over larger numbers
        {{kNaN, kNaN}, 0},
        {{0.2, kInf, kNaN}, 2},        // NaN beats infinity
        {{0.2, kInf, kInf}, 1},
        {{-0.0, 0.0}, 0},              // signed zeros compare equal
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mc::argmax_first(c.values), c.expected);
    }
}

TEST(ArgmaxFirst, EmptyIsRefused) {
    EXPECT_THROW(mc::argmax_first({}), std::invalid_argument);
}

TEST(L1Keep, BoundaryAndNaN) {
    EXPECT_TRUE(mc::l1_keep(1e-4, 1e-4));    // equal to the threshold stays
    EXPECT_FALSE(mc::l1_keep(0.99e-4, 1e-4));
    EXPECT_TRUE(mc::l1_keep(kInf, 1.0));
    EXPECT_FALSE(mc::l1_keep(kNaN, 1e-4));   // NaN coefficient dropped
    EXPECT_FALSE(mc::l1_keep(1.0, kNaN));    // NaN threshold drops everything
}

TEST(InBand, HalfOpenInterval) {
    struct Case {
        double m, lo, hi;
        bool in;
    };
    const std::vector<Case> cases = {
        {0.001, 0.001, 0.01, true},   // lower bound inclusive
        {0.01, 0.001, 0.01, false},   // upper bound exclusive
        {0.005, 0.001, 0.01, true},
        {0.0005, 0.001, 0.01, false},
        {5.0, 0.001, kInf, true},     // infinite upper bound removes it
        {0.005, 0.01, 0.001, false},  // inverted band admits nothing
        {0.005, 0.005, 0.005, false},
        {kNaN, 0.0, 1.0, false},
        {0.5, kNaN, 1.0, false},
        {0.5, 0.0, kNaN, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mc::in_band(c.m, c.lo, c.hi), c.in) << c.m << " in [" << c.lo << ", " << c.hi << ")";
    }
}

TEST(ExternalsFilter, WindowRules) {
    // 3 occupied spatial orbitals, core {0}, window {1, 2, 3}, externals {4, 5}.
    const ActiveWindow w(1, 3);
    struct Case {
        long long i, j, a, b;
        bool externals_only;
        bool passes;
    };
    const std::vector<Case> cases = {
        {0, 0, 1, 2, true, true},    // core -> externals 4, 5
        {0, 0, 0, 1, true, false},   // lands in window orbital 3
        {0, 1, 1, 1, true, false},   // j in window
        {1, 2, 0, 0, false, false},  // purely internal: refused
        {1, 2, 0, 1, false, true},   // touches external 4
        {0, 1, 0, 0, false, true},   // touches the core
        {2, 2, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        const auto d = opposite_spin_double(c.i, c.j, c.a, c.b, 3);
        EXPECT_EQ(mc::passes_externals_filter(d, w, c.externals_only), c.passes)
            << c.i << c.j << c.a << c.b << " externals_only=" << c.externals_only;
    }
}

TEST(ExternalsFilter, FullWindowAdmitsNothingAndNoCoreAdmitsNoExternalsOnly) {
    // Window spans all 4 spatial orbitals: nothing passes either filter.
    const ActiveWindow full(0, 4);
    // No frozen core: every occupied orbital is in the window, so
    // externals-only admits nothing.
    const ActiveWindow no_core(0, 2);
    for (long long i = 0; i < 2; ++i)
        for (long long j = 0; j < 2; ++j)
            for (long long a = 0; a < 2; ++a)
                for (long long b = 0; b < 2; ++b) {
                    const auto d = opposite_spin_double(i, j, a, b, 2);
                    EXPECT_FALSE(mc::passes_externals_filter(d, full, true));
                    EXPECT_FALSE(mc::passes_externals_filter(d, full, false));
                    EXPECT_FALSE(mc::passes_externals_filter(d, no_core, true));
                }
}

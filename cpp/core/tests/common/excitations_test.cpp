/*
 * Checks the spin-orbital numbering of opposite-spin double excitations and the window of active
 * spin-orbitals, including its refusal of bounds that do not fit in 64 bits.
 */
#include "tesvar/core/common/excitations.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

using tesvar::core::ActiveWindow;
using tesvar::core::DoubleExcitation;
using tesvar::core::opposite_spin_double;

TEST(OppositeSpinDouble, SpinOrbitalLayout) {
    // Spin-orbitals are 2 * spatial, plus 1 for spin down. With 5 occupied orbitals, virtual 3 is
    // spatial 8 and gives 2 * 8 + 1 = 17.
    const DoubleExcitation d = opposite_spin_double(1, 2, 0, 3, 5);
    EXPECT_EQ(d.c1, 10);  // virtual 0 -> spatial 5, spin up
    EXPECT_EQ(d.c2, 17);  // virtual 3 -> spatial 8, spin down
    EXPECT_EQ(d.r1, 2);   // occupied 1, spin up
    EXPECT_EQ(d.r2, 5);   // occupied 2, spin down
}

TEST(ActiveWindow, Bounds) {
    const ActiveWindow w(1, 2);  // spatial 1, 2 -> spin-orbitals 2..5
    for (std::int64_t p = -1; p <= 7; ++p) EXPECT_EQ(w.contains(p), p >= 2 && p <= 5) << p;
    EXPECT_TRUE(w.contains_all({2, 3, 4, 5}));
    EXPECT_FALSE(w.contains_all({2, 3, 4, 6}));
    EXPECT_FALSE(w.contains_all({1, 3, 4, 5}));
    EXPECT_TRUE(w.contains_any({0, 1, 6, 5}));
    EXPECT_FALSE(w.contains_any({0, 1, 6, 7}));
    // The end, 2 * (3 - 2) = 2, lies below the start, 6, so no index is inside.
    const ActiveWindow empty(3, -2);
    for (std::int64_t p = 0; p < 10; ++p) EXPECT_FALSE(empty.contains(p));
    // A negative core count is only an offset.
    EXPECT_TRUE(ActiveWindow(-3, 5).contains(-6));
}

TEST(ActiveWindow, RefusesBoundsBeyondInt64) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // This is 2^62: it fits, but doubling it does not.
    const std::int64_t big = max / 2 + 1;
    EXPECT_THROW(ActiveWindow(big, 0), std::overflow_error);
    EXPECT_THROW(ActiveWindow(1, max), std::overflow_error);
    EXPECT_THROW(ActiveWindow(max / 4 + 1, big / 2), std::overflow_error);
    // The sum is only 9, but twice the first argument falls below the minimum, so the lower bound
    // needs its own check.
    EXPECT_THROW(ActiveWindow(-(std::int64_t{1} << 62) - 1, (std::int64_t{1} << 62) + 10),
                 std::overflow_error);
    EXPECT_THROW(ActiveWindow(min, -1), std::overflow_error);
    EXPECT_THROW(ActiveWindow(max / 4, max / 4 + 2), std::overflow_error);
    // The largest case here that fits: the end is 2 * (2^62 - 2) = 2^63 - 4.
    const ActiveWindow w(max / 4, max / 4);
    EXPECT_TRUE(w.contains(2 * (max / 4)));
}

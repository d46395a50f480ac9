/*
 * Pins how mode indices 0 to 127 map onto a pair of 64-bit words, low word first, and how set bits
 * are counted and listed back in ascending order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tesvar/core/bralen/bralen.hpp"

namespace bc = tesvar::core::bralen;

TEST(BralenBits, PopcountTable) {
    struct Case {
        std::uint64_t x;
        unsigned want;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {1ULL << 63, 1}, {~0ULL, 64}, {0x5555555555555555ULL, 32},
                          {0xF0ULL, 4}};
    for (const Case& c : cases) EXPECT_EQ(bc::popcount64(c.x), c.want) << c.x;
}

TEST(BralenBits, SetBitsAcrossWords) {
    EXPECT_TRUE(bc::set_bits128(0, 0).empty());
    // Low word 5 is binary 101, giving 0 and 2; high word 1 has its bit 0 set, which reads as 0 +
    // 64 = 64.
    EXPECT_EQ(bc::set_bits128(5, 1), (std::vector<int>{0, 2, 64}));
    EXPECT_EQ(bc::set_bits128(1ULL << 63, 1ULL << 63), (std::vector<int>{63, 127}));
    std::vector<int> all;
    for (int i = 0; i < 64; ++i) all.push_back(i);
    EXPECT_EQ(bc::set_bits128(~0ULL, 0), all);
}

TEST(BralenBits, ModeMaskLayout) {
    EXPECT_EQ(bc::mode_mask(0), (bc::Mask128{1, 0}));
    EXPECT_EQ(bc::mode_mask(63), (bc::Mask128{1ULL << 63, 0}));
    EXPECT_EQ(bc::mode_mask(64), (bc::Mask128{0, 1}));
    EXPECT_EQ(bc::mode_mask(127), (bc::Mask128{0, 1ULL << 63}));
    EXPECT_THROW(bc::mode_mask(128), std::out_of_range);
    EXPECT_THROW(bc::mode_mask(-1), std::out_of_range);
}

// Word-level bit arithmetic of 128-bit Majorana masks.
#include <stdexcept>
#include <string>

#include "tesvar/core/bralen/bralen.hpp"

namespace tesvar::core::bralen {

unsigned popcount64(std::uint64_t x) {
    // The same SWAR steps as the array kernels, so both count alike.
    const std::uint64_t m1 = 0x5555555555555555ULL;
    const std::uint64_t m2 = 0x3333333333333333ULL;
    const std::uint64_t m4 = 0x0F0F0F0F0F0F0F0FULL;
    const std::uint64_t h01 = 0x0101010101010101ULL;
    // Leaves in each 2-bit field the count of its bits: 0b11 becomes 3 - 1 = 2.
    x = x - ((x >> 1) & m1);
    x = (x & m2) + ((x >> 2) & m2);
    x = (x + (x >> 4)) & m4;
    // The multiplication adds all eight byte counts into the top byte; their sum is at most 64, so
    // it cannot overflow.
    return static_cast<unsigned>((x * h01) >> 56);
}

std::vector<int> set_bits128(std::uint64_t lo, std::uint64_t hi) {
    std::vector<int> out;
    out.reserve(popcount64(lo) + popcount64(hi));
    for (int j = 0; j < 64; ++j)
        if ((lo >> j) & 1ULL) out.push_back(j);
    for (int j = 0; j < 64; ++j)
        if ((hi >> j) & 1ULL) out.push_back(64 + j);
    return out;
}

Mask128 mode_mask(int mode) {
    if (mode < 0 || mode >= kModes)
        throw std::out_of_range("Majorana mode " + std::to_string(mode) + " outside 0..127");
    Mask128 m;
    if (mode < 64)
        m.lo = 1ULL << mode;
    else
        m.hi = 1ULL << (mode - 64);
    return m;
}

namespace {

// Modes of m strictly above mode q (0 <= q < 128).
unsigned count_above(const Mask128& m, int q) {
    // Modes 63 and 127 have their own cases because q + 1 would there shift a 64-bit word by 64,
    // which is undefined.
    if (q < 63) return popcount64(m.hi) + popcount64(m.lo >> (q + 1));
    if (q == 63) return popcount64(m.hi);
    if (q < 127) return popcount64(m.hi >> (q - 64 + 1));
    return 0;
}

}  // namespace

// Parity of the exchanges that sort the modes of a followed by b: each mode of b passes the higher
// modes of a, and each pass flips the sign. For a = {0, 2} and b = {1}, only mode 2 is passed, so
// the result is 1 (a minus sign). Equal modes need no exchange.
int product_parity(const Mask128& a, const Mask128& b) {
    unsigned phi = 0;
    for (int q : set_bits128(b.lo, b.hi)) phi += count_above(a, q);
    return static_cast<int>(phi & 1U);
}

// A mode present in both factors squares to one and drops out, hence the exclusive or.
Mask128 product_mask(const Mask128& a, const Mask128& b) { return Mask128{a.lo ^ b.lo, a.hi ^ b.hi}; }

// Writes a ladder operator as half the sum of two Majorana modes, the odd one with factor -i for
// creation and +i for annihilation. Spin-orbital 3 uses modes 6 and 7.
std::array<Row, 2> ladder_factor(int spin_orbital, bool creation) {
    if (spin_orbital < 0 || spin_orbital >= kSpinOrbitals)
        throw std::out_of_range("spin-orbital " + std::to_string(spin_orbital) + " outside 0..63");
    // -0.5i carries a negative-zero real part, as the product -0.5 * i does.
    const std::complex<double> odd = creation ? std::complex<double>(-0.0, -0.5)
                                              : std::complex<double>(0.0, 0.5);
    return {Row{mode_mask(2 * spin_orbital), {0.5, 0.0}}, Row{mode_mask(2 * spin_orbital + 1), odd}};
}

}  // namespace tesvar::core::bralen

// Bit-packed Majorana monomials of the GPU backend: the 128-bit layout, the
// sign of a product of two monomials, the two-row Majorana form of a ladder
// operator, and the way back from one monomial to number-conserving ladder
// terms in canonical normal order.
//
// Layout: spin-orbital p owns Majorana modes 2p (gamma = a_p + a_p^dagger) and
// 2p + 1 (gamma = i(a_p^dagger - a_p)); mode m < 64 is bit m of the low word,
// mode m >= 64 bit m - 64 of the high word. A monomial is the product of its
// modes in ascending order.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "tesvar/core/fermion.hpp"
#include "tesvar/core/ordered_map.hpp"

namespace tesvar::core::bralen {

constexpr int kModes = 128;
constexpr int kSpinOrbitals = kModes / 2;

struct Mask128 {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool operator==(const Mask128& o) const { return lo == o.lo && hi == o.hi; }
    bool operator!=(const Mask128& o) const { return !(*this == o); }
};

// Set bits of one word, by the same SWAR steps the array kernels use.
unsigned popcount64(std::uint64_t x);

// Modes set in a mask, ascending (0 to 127).
std::vector<int> set_bits128(std::uint64_t lo, std::uint64_t hi);

// The mask of one mode; std::out_of_range outside 0..127.
Mask128 mode_mask(int mode);
bool has_mode(const Mask128& m, int mode);

// gamma_a * gamma_b = (-1)^phi gamma_(a xor b), phi the number of ordered
// pairs (p in a, q in b) with p > q. Returns phi mod 2.
int product_parity(const Mask128& a, const Mask128& b);
Mask128 product_mask(const Mask128& a, const Mask128& b);

// One row of Majorana arrays.
struct Row {
    Mask128 mask;
    std::complex<double> c;
};

// a_p^dagger = 1/2 gamma_2p - i/2 gamma_2p+1, a_p = 1/2 gamma_2p + i/2 gamma_2p+1.
// Row 0 is mode 2p, row 1 mode 2p + 1. The range of p is checked by callers
// (std::out_of_range here for p outside 0..63).
std::array<Row, 2> ladder_factor(int spin_orbital, bool creation);

// Why a spin-orbital index or action cannot enter the 128-bit layout.
enum class LadderCheck { ok, negative_index, index_too_large, bad_action };
LadderCheck check_ladder(long long index, long long action);

// Calls emit(term, coefficient) for every number-conserving ladder term of
// coeff * monomial in canonical normal order (creators left, annihilators
// right, each block descending). Each spin-orbital is split off on its own:
// the pair gamma_2p gamma_2p+1 is i(1 - 2 n_p), a single gamma_2p is
// a_p^dagger + a_p and a single gamma_2p+1 is i a_p^dagger - i a_p; only the
// choices with as many creators as annihilators are emitted, each signed by
// the parity of its reordering. Terms come in a fixed order, and distinct
// choices give distinct terms.
void number_conserving_terms(const Mask128& m, std::complex<double> coeff,
                             const std::function<void(const Term&, std::complex<double>)>& emit);

// Accumulates the terms of many rows in first-seen order.
class TermAccumulator {
public:
    void add_monomial(const Mask128& m, std::complex<double> coeff);
    // Terms whose summed magnitude exceeds tol (strictly), in first-seen order.
    std::vector<std::pair<Term, std::complex<double>>> terms_above(double tol) const;

private:
    OrderedMap<Term, std::complex<double>, TermHash> acc_;
};

}  // namespace tesvar::core::bralen

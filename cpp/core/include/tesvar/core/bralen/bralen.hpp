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
#include <unordered_map>
#include <vector>

#include "tesvar/core/common/fermion.hpp"
#include "tesvar/core/common/interrupt.hpp"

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

// All products of two row lists, unmerged: row i * b.size() + j is a[i] * b[j]
// (coefficient ca * cb, then times the sign as the complex +-1 + 0i).
std::vector<Row> product_rows(const std::vector<Row>& a, const std::vector<Row>& b);

// Canonical form: rows sorted by (hi, lo) ascending (stable), equal masks
// summed, sums of magnitude at most tol dropped. A segment's sum is formed as
// the difference of two running sums plus its first value, the same formula
// the array kernels use, so both give the same bits. A NaN or infinite
// coefficient throws std::domain_error: in a running sum it would spread.
std::vector<Row> merge_rows(std::vector<Row> rows, double tol);

// coeff times the product of the ladder operators (spin-orbital, creation) in
// operator order: the identity row, multiplied on the right by each ladder
// factor and merged after each. The empty term gives the identity row alone,
// unmerged. Spin-orbitals must lie in 0..63 (std::out_of_range otherwise).
std::vector<Row> expand_term(const std::vector<std::pair<int, bool>>& ladders,
                             std::complex<double> coeff, double tol);

// A number-conserving ladder term on distinct spin-orbitals in canonical
// normal order is fixed by its two sets: the creators (descending) and the
// annihilators (descending). Bit p of each word is spin-orbital p.
struct PackedTerm {
    std::uint64_t cre = 0;
    std::uint64_t ann = 0;
    bool operator==(const PackedTerm& o) const { return cre == o.cre && ann == o.ann; }
};
struct PackedTermHash {
    std::size_t operator()(const PackedTerm& t) const noexcept;
};

// Parity (0 or 1) of reordering the product of a number-conserving term's
// operators, spin-orbitals ascending and a number operator as a^dagger_p a_p,
// into canonical normal order.
int reorder_parity(std::uint64_t cre, std::uint64_t ann);

// Accumulates the terms of many rows in first-seen order.
class TermAccumulator {
public:
    // Adds every number-conserving ladder term of coeff * monomial. Each
    // spin-orbital is split off on its own: the pair gamma_2p gamma_2p+1 is
    // i(1 - 2 n_p), a single gamma_2p is a_p^dagger + a_p and a single
    // gamma_2p+1 is i a_p^dagger - i a_p; only the choices with as many
    // creators as annihilators are kept, each signed by the parity of its
    // reordering into canonical normal order. Terms come in a fixed order, and
    // distinct choices give distinct terms. A monomial whose expansion could
    // not be enumerated (more than 40 pairs or 60 single modes) throws
    // std::length_error.
    void add_monomial(const Mask128& m, std::complex<double> coeff);
    // Terms whose summed magnitude exceeds tol (strictly), in first-seen order.
    std::vector<std::pair<PackedTerm, std::complex<double>>> terms_above(double tol) const;

private:
    std::vector<std::pair<PackedTerm, std::complex<double>>> entries_;
    std::unordered_map<PackedTerm, std::size_t, PackedTermHash> index_;
};

// The number-conserving terms of the rows with |c| > tol, in the order in
// which OpenFermion lists them when each row is written as c times the
// product of its modes' ladder sums (gamma_2p = a_p^dagger + a_p, gamma_2p+1 =
// i a_p^dagger - i a_p), the products are summed in row order and the sum is
// brought into normal order by its normal_ordered. That order follows the
// ladder strings in the order they first appear, each reordered by the same
// adjacent swaps, and moves a term to the end when its running sum falls
// below OpenFermion's cancellation threshold (kCancelled) and it comes back.
// Terms that end below that threshold are left out.
inline constexpr double kCancelled = 1e-8;
std::vector<PackedTerm> normal_ordered_term_order(const std::vector<Row>& rows, double tol,
                                                  Interrupt interrupt = Interrupt());

}  // namespace tesvar::core::bralen

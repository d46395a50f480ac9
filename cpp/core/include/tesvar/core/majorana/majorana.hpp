// Majorana-monomial form of fermionic operators and the projection of the
// external orbitals onto the Hartree-Fock reference.
//
// Spin-orbital p owns modes 2p (a + a^dagger) and 2p + 1 (i(a^dagger - a)). A monomial is a
// set of modes read as the product of its modes in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tesvar/core/common/fermion.hpp"
#include "tesvar/core/common/ordered_map.hpp"

namespace tesvar::core::majorana {

// Highest mode number + 1 that a mask may hold: a mask this wide already takes
// 2^37 bytes, so anything beyond is refused instead of exhausting memory.
inline constexpr std::uint64_t kModeLimit = std::uint64_t{1} << 40;

// A set of modes of any width: bit k of word k / 64 is mode k. Words are little
// endian and trailing zero words are trimmed, so equal sets compare equal. Up to
// two words (128 modes) live inline; wider masks go to the heap.
class Mask {
public:
    Mask() = default;
    explicit Mask(std::uint64_t low);
    static Mask from_words(const std::uint64_t* words, std::size_t n);

    std::size_t word_count() const { return n_; }
    const std::uint64_t* data() const { return n_ <= kInline ? small_ : big_.data(); }
    std::uint64_t word(std::size_t i) const { return i < n_ ? data()[i] : 0; }
    bool empty() const { return n_ == 0; }

    bool test(std::uint64_t mode) const;
    // Toggles one mode; throws std::overflow_error at or above kModeLimit.
    void flip(std::uint64_t mode);
    std::size_t popcount() const;
    // Modes in ascending order.
    std::vector<std::uint64_t> modes() const;
    template <typename F>
    void for_each_mode(F&& f) const {
        const std::uint64_t* w = data();
        for (std::size_t i = 0; i < n_; ++i) {
            for (std::uint64_t x = w[i]; x != 0; x &= x - 1) {
                f(static_cast<std::uint64_t>(i) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(x)));
            }
        }
    }

    Mask& operator^=(const Mask& o);
    friend Mask operator^(Mask a, const Mask& b) { return a ^= b; }
    bool operator==(const Mask& o) const;
    bool operator!=(const Mask& o) const { return !(*this == o); }

private:
    static constexpr std::size_t kInline = 2;
    std::uint64_t* mutable_data() { return n_ <= kInline ? small_ : big_.data(); }
    void resize(std::size_t n);
    void trim();

    std::size_t n_ = 0;
    std::uint64_t small_[kInline] = {0, 0};
    std::vector<std::uint64_t> big_;
};

struct MaskHash {
    std::size_t operator()(const Mask& m) const noexcept;
};

using Complex = tesvar::core::Complex;
using MajOp = OrderedMap<Mask, Complex, MaskHash>;
// The entries of a MajOp in order.
using MajTerms = std::vector<std::pair<Mask, Complex>>;
using FermionTerms = std::vector<std::pair<Term, Complex>>;
using FermionMap = OrderedMap<Term, Complex, TermHash>;

// Whether the reference determinant fills spin-orbital p.
using IsOccupied = std::function<bool(std::int64_t)>;

// Sign of bringing monomial a times monomial b into ascending order: the parity
// of the number of pairs (i in a, k in b) with i > k. Shared modes square to 1.
int mono_sign(std::uint64_t a, std::uint64_t b);
int mono_sign(const Mask& a, const Mask& b);
inline std::pair<Mask, int> mono_product(const Mask& a, const Mask& b) { return {a ^ b, mono_sign(a, b)}; }

// The two Majorana parts of one ladder operator on spin-orbital p (action 1
// creation, 0 annihilation): (mode 2p, 0.5) then (mode 2p + 1, -+0.5i).
std::pair<std::pair<Mask, Complex>, std::pair<Mask, Complex>> gamma_for_mode(std::int64_t p, int action);

// Python's arithmetic on complex numbers, kept operation for operation so
// results match the interpreter bit for bit.
inline Complex cmul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The entries with |c| > tol (strict), in order.
MajTerms cut(const MajOp& op, double tol);

// Expansion of one term: the running product with no cut inside the term,
// then the entries with |c| > 1e-14, in the order of the running product.
// Throws std::length_error for a term on more than 32 distinct spin-orbitals.
MajTerms expand_term(const Term& term, Complex coeff);

// Sum of the term expansions in input order, then a cut at 1e-12.
MajTerms expand(const FermionTerms& op);

// Mode windows from spatial counts: core below core_hi = 4 n_core, active up to
// act_hi = 4 (n_core + n_act), virtual from act_hi on.
struct Windows {
    Windows(std::int64_t n_core, std::int64_t n_act);
    std::int64_t core_hi;
    std::int64_t act_hi;
};

// Projection of one monomial: false when some external spin-orbital holds one
// mode only (the monomial has no part on the reference). Otherwise `active` is
// the active part relabelled from mode 0 and `factor` the product of the pair
// values, -i for a filled and +i for an empty external spin-orbital.
bool project(const Mask& mask, const Windows& w, const IsOccupied& occupied, Mask& active,
             Complex& factor);

// Projection of a whole operator, summed per active mask in input order, then
// a cut at 1e-12.
MajTerms downfold(const MajTerms& maj, const Windows& w, const IsOccupied& occupied);

// Expansion and projection in one pass, term by term, without forming the
// full-space operator: the result equals downfold(expand(op)) up to rounding
// and to the full-space cut at 1e-12 that this path does not make. Needs
// n_core >= 0 and n_act >= 0.
MajTerms downfold_terms(const FermionTerms& op, std::int64_t n_core, std::int64_t n_act,
                        const IsOccupied& occupied);

// A monomial holds a mode outside the active modes 0 .. 4 n_act - 1.
struct ModeOutOfRange : std::out_of_range {
    explicit ModeOutOfRange(std::uint64_t m);
    std::uint64_t mode;
};

// Fermionic form of an active operator on spin-orbitals 0 .. 2 n_act - 1 in
// canonical normal order, keeping only number-conserving terms with |c| > 1e-12.
// Throws ModeOutOfRange for a mode at or above 4 n_act.
FermionMap to_fermion(const MajTerms& active, std::int64_t n_act);

// The active-space operator: downfold_terms followed by to_fermion.
FermionMap downfold_to_active(const FermionTerms& op, std::int64_t n_core, std::int64_t n_act,
                              const IsOccupied& occupied);

}  // namespace tesvar::core::majorana

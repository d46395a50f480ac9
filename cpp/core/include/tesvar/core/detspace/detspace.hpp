// Determinant-space work: fermionic operators acting on occupation bit strings,
// the lowest eigenvalue in a fixed-particle sector, and the energy of a state
// rotated by the exponential of a generator.
//
// A determinant is a bit string, bit p set when spin-orbital p is occupied.
// Signs follow the Jordan-Wigner convention: a ladder operator on p picks up
// (-1)^(number of occupied spin-orbitals below p).
#pragma once

#include "tesvar/core/common/fermion.hpp"
#include "tesvar/core/common/interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tesvar::core::detspace {

using Bits = std::uint64_t;

// Widest determinant the engine holds.
constexpr int kMaxModes = 64;

// A product of ladder operators reduced to masks. On a determinant x it gives
// zero unless (x & care) == value; otherwise coef * (-1)^popcount(x & sign) times
// the determinant x ^ flip. `sign` never overlaps `care`, so equal masks mean
// equal matrices.
struct CompiledTerm {
    Bits care = 0;
    Bits value = 0;
    Bits flip = 0;
    Bits sign = 0;
    Complex coef{0.0, 0.0};

    bool matches(Bits x) const { return (x & care) == value; }
    double sign_at(Bits x) const { return (__builtin_popcountll(x & sign) & 1) ? -1.0 : 1.0; }
};

using TermList = std::vector<std::pair<Term, Complex>>;

// Reduces one term (operator order, rightmost acts first). Returns nothing when
// the product vanishes on every determinant (e.g. two creators on one mode).
// Throws std::invalid_argument for an action other than 0/1 or an index outside
// 0..n_modes-1.
std::optional<CompiledTerm> compile_term(const Term& term, const Complex& coef, int n_modes);

// Amplitudes by determinant, in first-insertion order.
using SparseState = std::vector<std::pair<Bits, Complex>>;

// A sum of compiled terms on n_modes spin-orbitals; terms with equal masks are
// merged (first-insertion order kept), exact zeros dropped.
class Operator {
public:
    Operator() = default;
    // Throws std::invalid_argument when n_modes is outside 0..kMaxModes or a
    // term does not fit.
    Operator(const TermList& terms, int n_modes);

    int n_modes() const { return n_modes_; }
    const std::vector<CompiledTerm>& terms() const { return terms_; }
    bool empty() const { return terms_.empty(); }
    // All coefficients real.
    bool is_real() const;

    // (O + O^dagger) / 2.
    Operator hermitian_part() const;
    // Keeps the terms that conserve the electron count.
    Operator number_conserving() const;
    // The same operator with spin-orbital p renamed to to[p] (a permutation
    // of 0..n_modes-1); its spectrum is unchanged.
    Operator relabeled(const std::vector<int>& to) const;
    // The operator times 2^exponent, exact wherever the product is a normal
    // number; coefficients that underflow to zero are dropped.
    Operator scaled(int exponent) const;
    // Largest magnitude of a coefficient's real or imaginary part (finite
    // for finite coefficients, unlike the modulus), 0 for an empty operator.
    double largest_part() const;

    // O|state>; amplitudes summed per determinant, exact zeros kept out.
    SparseState apply(const SparseState& state) const;
    // O|v> on the whole Fock space with OpenFermion's basis order: index b has
    // spin-orbital p occupied when bit (n_modes-1-p) of b is set.
    std::vector<Complex> apply_fock(const std::vector<Complex>& v) const;

private:
    void add(const CompiledTerm& t);

    int n_modes_ = 0;
    std::vector<CompiledTerm> terms_;
};

// Spin-orbitals of each spin: 2k is spin up, 2k+1 spin down.
struct SpinSplit {
    int n_up_modes = 0;
    int n_down_modes = 0;
};
SpinSplit spin_split(int n_modes);

// Lowest eigenvalue of the Hermitian part of `op` over the determinants with
// n_elec electrons (all spin projections). Terms that change the electron
// count are dropped (they have no matrix elements inside the sector). An empty
// operator gives 0. Throws std::invalid_argument for a count outside
// 0..n_modes or a coefficient that is not finite, std::length_error when the
// sector would not fit the memory this process may still take (see
// available_memory_bytes; the message names its size, the memory it needs
// and the memory available).
// Small blocks are solved densely, larger ones iteratively to a residual
// relative to the operator's scale; a search that still fails on a block too
// large for the dense solver throws std::runtime_error naming the block, the
// residual reached against the tolerance and the iterations used. Works at
// any scale: the operator is solved at the power of two that brings its
// largest coefficient near one, and the answer scaled back; an answer beyond
// the range of a double throws std::overflow_error.
double lowest_eigenvalue(const Operator& op, int n_elec, Interrupt interrupt = Interrupt());

// How one block of a sector was solved.
enum class SolvePath { kDense, kIterative, kDenseAfterIterative };

struct BlockSolve {
    std::vector<int> up_counts;  // spin-up electron counts the block holds
    std::size_t determinants = 0;
    SolvePath path = SolvePath::kDense;
    int iterations = 0;       // of the iterative search (0 on the dense path)
    double residual = 0.0;    // residual norm it reached
    double tolerance = 0.0;   // and the one it had to meet
    double energy = 0.0;      // lowest eigenvalue of the block
    // Bytes its solve was reckoned to take at its peak (tables, then the
    // dense matrix or the iteration's vectors), against which the memory
    // left was checked.
    double memory = 0.0;
};

struct SectorSolution {
    double energy = 0.0;
    std::vector<BlockSolve> blocks;  // in the order solved
};

struct SolveOptions {
    // Iterations the search of one block may take before it gives up (then a
    // small block is solved densely, a large one is an error naming it).
    int max_iterations = 5000;
};

// lowest_eigenvalue with a record of every block solved.
SectorSolution solve_sector(const Operator& op, int n_elec, Interrupt interrupt = Interrupt(),
                            const SolveOptions& options = SolveOptions());

// Whether a block of `determinants` is diagonalised densely rather than
// iteratively (real or complex coefficients).
bool solved_densely(std::size_t determinants, bool real);

// Energy Re<psi(theta)|H|psi(theta)> with psi(theta) = exp(theta*A)|ref>, where
// |ref> occupies the given spin-orbitals. Works on the determinants that A
// reaches from |ref>, so the cost is independent of the Fock-space size.
class RotationEnergy {
public:
    // Throws std::invalid_argument for an occupied index outside 0..n_modes-1 or
    // repeated, or an operator term outside the modes; std::length_error when
    // A reaches more than `max_states` determinants.
    RotationEnergy(const TermList& h, const TermList& generator,
                   const std::vector<std::int64_t>& occupied, int n_modes,
                   std::size_t max_states = std::size_t{1} << 20);

    double energy(double theta) const;
    // The determinants reached, the reference first.
    const std::vector<Bits>& determinants() const { return dets_; }

private:
    // exp(theta*A)|ref> on determinants(), same order.
    std::vector<Complex> state(double theta) const;

    struct Entry {
        std::uint32_t row;
        std::uint32_t col;
        Complex val;
    };
    std::vector<Bits> dets_;
    std::vector<Entry> gen_;    // A on the reached determinants
    std::vector<Entry> ham_;    // H on the reached determinants
    double gen_norm1_ = 0.0;    // largest column sum of |A|
};

}  // namespace tesvar::core::detspace

// Pieces shared by the determinant-space sources: scalar helpers, a dense
// Hermitian eigensolver for small matrices and the Davidson iteration.
#pragma once

#include "tesvar/core/detspace/detspace.hpp"
#include "tesvar/core/common/interrupt.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tesvar::core::detspace::internal {

std::size_t binomial(int n, int k);

// One block of solve_sector: the lowest eigenvalue of `h` (Hermitian, in
// spin-blocked order: the n_modes/2 rounded up spin-up modes first, scaled by
// 2^-unit) over the determinants with n_elec electrons and the given spin-up
// counts, checked first against the memory left. Real coefficients are
// solved in real arithmetic.
BlockSolve solve_block(const Operator& h, int unit, int n_elec, const std::vector<int>& up_counts,
                       Interrupt& interrupt, const SolveOptions& options);

// a*b as one compiled term (b acts first), nothing when the product vanishes.
std::optional<CompiledTerm> multiply(const CompiledTerm& a, const CompiledTerm& b);

// The summed magnitude of the coefficients of [op, S+], S+ = sum_k
// a+_{2k} a_{2k+1}, merged with every unflipped mode written as n_p or left
// out (the form in which equal operators have equal masks). The sum stops
// once it exceeds `stop_above`, returning what it has reached. Holds about
// one flip pattern's share of the commutator at a time, besides a lookup of
// op's terms by flip.
double spin_raising_commutator_weight(const Operator& op, double stop_above);

// Whether S+ commutes with `op`: the weight above is at most `tol`. Needs an
// even number of spin-orbitals.
bool commutes_with_spin_raising(const Operator& op, double tol);

inline double conj_of(double x) { return x; }
inline Complex conj_of(const Complex& x) { return std::conj(x); }
inline double real_of(double x) { return x; }
inline double real_of(const Complex& x) { return x.real(); }
template <class S>
S scalar_from(const Complex& c);
template <>
inline double scalar_from<double>(const Complex& c) { return c.real(); }
template <>
inline Complex scalar_from<Complex>(const Complex& c) { return c; }

// Lowest eigenpair of the Hermitian n x n matrix `a` (row-major). Returns the
// eigenvalue; `vec` receives a unit eigenvector.
template <class S>
double dense_lowest(const std::vector<S>& a, std::size_t n, std::vector<S>& vec);

// Every eigenpair of the Hermitian n x n matrix `a` (row-major) by Jacobi
// rotations, for the small matrices of the iterative solver: `values`
// ascending, `vectors` column j (vectors[i * n + j]) a unit eigenvector of
// values[j].
template <class S>
void dense_eigenpairs(const std::vector<S>& a, std::size_t n, std::vector<double>& values, std::vector<S>& vectors);

// Lowest eigenvalue of the Hermitian n x n matrix `a` (row-major, both
// triangles filled; overwritten) by Householder reduction to tridiagonal form
// and bisection. Costs about n^3 operations, so it suits a few thousand rows.
template <class S>
double dense_lowest_eigenvalue(std::vector<S>& a, std::size_t n, Interrupt& interrupt);
// Bytes dense_lowest_eigenvalue allocates besides the matrix it is given.
template <class S>
double dense_lowest_eigenvalue_bytes(std::size_t n);

// How an iterative solve ended: the eigenvalue, the iterations used, and the
// residual norm reached against the absolute tolerance it had to meet.
struct IterativeResult {
    double value = 0.0;
    int iterations = 0;
    double residual = 0.0;
    double tolerance = 0.0;
};

// The iterative solver stopped without meeting its tolerance; `where` says
// how far it got.
struct NotConverged : std::runtime_error {
    explicit NotConverged(const IterativeResult& where)
        : std::runtime_error("lowest eigenvalue did not converge"), reached(where) {}
    IterativeResult reached;
};

// Lowest eigenvalue of a Hermitian operator given by its product with a vector
// and its diagonal (the preconditioner). Converged when the residual norm is
// at most `tol` times the operator's scale (the largest of |diagonal| and
// |A x|), so operators of any magnitude get the same relative accuracy.
// Throws NotConverged when `max_iterations` do not get there.
template <class S>
IterativeResult davidson_lowest(std::size_t dim, const std::function<void(const S*, S*)>& apply,
                                const std::vector<double>& diag, Interrupt& interrupt, double tol = 1e-10,
                                int max_iterations = SolveOptions().max_iterations);
// Bytes davidson_lowest allocates at most for a space of `dim` (the product's
// own scratch and the diagonal it is given not included).
template <class S>
double davidson_bytes(std::size_t dim);

}  // namespace tesvar::core::detspace::internal

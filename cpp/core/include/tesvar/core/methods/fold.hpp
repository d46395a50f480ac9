// Numerical pieces of the coupled-cluster folds: the doubles layouts of the
// non-unitary cluster operator and of the projective seeds, the canonical
// adjoint used to measure how far an operator is from Hermitian, the
// Moller-Plesset step of the projective iteration, and the eigenvalue
// selection and Gershgorin bound of the non-Hermitian ground energy.
// Pure value code; the method modules adapt Python objects to it.
#pragma once

#include "tesvar/core/common/excitations.hpp"
#include "tesvar/core/common/fermion.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tesvar::core::methods {

using TermList = std::vector<std::pair<Term, Complex>>;

// ---------------------------------------------------------------------------
// Cluster operator

// The cluster operator's term of d: c1† c2† r2 r1, its annihilators in the
// reverse of tau_term's order (the pools' tau, which the projective seeds
// also use so that a pool entry finds its own seed).
Term cluster_term(const DoubleExcitation& d);

// An amplitude enters the cluster operator unless |amp| < tol (strict, so
// |amp| == tol enters; a NaN on either side never skips).
inline bool enters_cluster(double amp, double tol) {
    const double m = amp < 0.0 ? -amp : amp;
    return !(m < tol);
}

// ---------------------------------------------------------------------------
// Adjoints and Hermiticity

// The adjoint of a product of ladder operators: reversed, every action
// flipped. Its own inverse.
Term adjoint(const Term& t);

// The canonical normal form of coef * t (creators left of annihilators, each
// block in strictly descending index), with the anticommutation signs and the
// contraction terms that reordering produces; terms that vanish (a repeated
// creator or annihilator) are left out. Throws std::invalid_argument for an
// action other than 0 or 1.
TermList normal_ordered(const Term& t, Complex coef);

// Sum of |v| over the canonical form of op - op^dagger: each term and minus
// the conjugate-weighted adjoint are brought to canonical normal order before
// they are compared, so a Hermitian operator scores 0 whatever order its
// terms are written in. Magnitudes are added in first-insertion order.
double nonhermiticity_l1(const TermList& op);

// ---------------------------------------------------------------------------
// Projective iteration

// A combined generator keeps a coefficient only when its magnitude exceeds
// this (a NaN fails).
inline constexpr double kCombinedCut = 1e-14;
inline bool keeps_combined(double magnitude) { return magnitude > kCombinedCut; }

// Denominators smaller than this in magnitude are pushed out to +-it (an exact
// zero to +) so a near-degenerate excitation cannot blow up the step.
inline constexpr double kMinDenominator = 1e-3;
double safe_denominator(double d);

// Euclidean norm, NaN when any entry is NaN and inf when any is infinite.
double norm2(const std::vector<double>& r);

// theta + damping * r / denom, elementwise (a new vector). Throws
// std::invalid_argument when the lengths differ.
std::vector<double> jacobi_step(const std::vector<double>& theta, const std::vector<double>& r,
                                const std::vector<double>& denom, double damping);

// ---------------------------------------------------------------------------
// Eigenvalue selection

// Position of the eigenvalue with the smallest real part, the first on ties;
// a NaN real part counts as the smallest (the first NaN wins). Throws
// std::invalid_argument on an empty list.
std::size_t argmin_real(const std::vector<Complex>& w);

// A proven lower bound on the real part of every eigenvalue of the square
// matrix in compressed sparse form (row or column pointers `ptr`, minor
// indices `idx`, values `val`): min over lines of Re(a_ii) - sum_{j != i} |a_ij|
// (Gershgorin discs; the discs of columns bound the same spectrum as those of
// rows). Duplicate entries of a line are summed first. Throws
// std::invalid_argument when the arrays are inconsistent.
double gershgorin_lower_bound(std::size_t n, const std::vector<std::int64_t>& ptr,
                              const std::vector<std::int64_t>& idx,
                              const std::vector<Complex>& val);

}  // namespace tesvar::core::methods

// Weights, cuts and stopping rules of the series transforms (the truncated BCH
// similarity transform and the sub-stepped rotation), shared by every backend
// and the kernel. The operator algebra itself lives elsewhere; these fix the
// arithmetic around it.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>

#include "tesvar/core/common/fermion.hpp"
#include "tesvar/core/series/pyarith.hpp"

namespace tesvar::core::series {

// Products, commutators, normal orderings and similarity transforms drop
// coefficients of magnitude at most this.
inline constexpr double kAlgebraCut = 1e-12;
// A rotation drops coefficients of magnitude at most this after every sub-step.
inline constexpr double kSubstepCut = 1e-13;
// Nested commutators formed per rotation sub-step, at most.
inline constexpr int kMaxSubstepOrder = 23;
// A sub-step's series ends at the first order adding less than this in total.
inline constexpr double kSubstepStop = 1e-14;
// Relative size of the last order's contribution beyond which a sub-step's
// series has not converged.
inline constexpr double kSubstepDiverged = 1e-8;
// Highest order whose weight 1/n! a double holds.
inline constexpr long long kMaxBchOrder = kMaxFactorialAsDouble;

// True when a sub-step whose last allowed order added `added` in magnitude has
// not converged: not below kSubstepDiverged * max(1, input_magnitude), where
// input_magnitude is the summed |c| of the sub-step's input operator. A series
// that overflows to NaN counts as not converged; an input operator that already
// holds NaN or infinite coefficients is passed through as it always was.
inline bool substep_unconverged(double added, double input_magnitude) {
    if (!std::isfinite(input_magnitude)) return false;
    const double bound = kSubstepDiverged * (input_magnitude > 1.0 ? input_magnitude : 1.0);
    return !(added < bound);
}

// The error of a rotation whose sub-step series has not converged (or whose
// angle is infinite or NaN); theta_text is the angle as the caller prints it.
std::string unconverged_rotation_message(const std::string& theta_text);

// |c| > tol with the interpreter's abs().
bool survives_cut(Complex c, double tol);

// Term length L survives a body-rank truncation to max_body when
// L <= 2*max_body; safe for any max_body.
bool keeps_length(std::size_t length, long long max_body);

// theta / substeps as the interpreter divides a float by an int. The caller
// refuses substeps of 0.
double substep_angle(double theta, long long substeps);

// One sub-step's series X + sum_n (eps^n/n!) ad^n(X): the order counter, the
// running weight (updated as term * (eps / n), quotient first) and the
// per-order magnitude total that ends the series. Defined inline: the kernel's
// accumulation loop runs between these calls, and with weigh() out of line the
// compiler laid that loop out worse (each weighted term stored in halves and
// read back whole, which stalls every addition), making a rotation ~10 % slower.
class SubstepSeries {
public:
    explicit SubstepSeries(double eps) : eps_(eps) {}

    // Moves to the next order; false once kMaxSubstepOrder orders have run.
    bool next_order() {
        if (n_ >= kMaxSubstepOrder) return false;
        ++n_;
        return true;
    }
    int order() const { return n_; }

    // Advances the running weight to eps^n/n! for the current order and starts
    // its magnitude total. Called only for a non-empty nested commutator.
    double weigh() {
        term_ = term_ * (eps_ / static_cast<double>(n_));
        added_ = 0.0;
        return term_;
    }
    double weight() const { return term_; }

    // weight * c as the interpreter forms it; its modulus joins the order's total.
    Complex contribution(Complex c) {
        const Complex w = py_mul(term_, c);
        added_ = added_ + py_abs(w);
        return w;
    }
    // Adds the modulus of a contribution formed elsewhere.
    void add_magnitude(double m) { added_ += m; }

    // True when the current order added less than kSubstepStop.
    bool converged() const { return added_ < kSubstepStop; }
    double added() const { return added_; }
    // True when the last allowed order has run and still added at least
    // kSubstepDiverged * max(1, input_magnitude), where input_magnitude is the
    // summed |c| of the sub-step's input operator: the truncated series is then
    // far from exp(ad) and its result is meaningless.
    bool diverged(double input_magnitude) const {
        if (n_ < kMaxSubstepOrder) return false;
        return substep_unconverged(added_, input_magnitude);
    }

private:
    double eps_;
    double term_ = 1.0;
    double added_ = 0.0;
    int n_ = 0;
};

}  // namespace tesvar::core::series

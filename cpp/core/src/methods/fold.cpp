/*
 * Rewrites products of ladder operators into normal order and supplies the numeric steps of an
 * iterative solver: guarded denominators, a residual norm, a damped update, an eigenvalue pick and
 * a lower spectral bound. Both normal_ordered and nonhermiticity_l1 feed normal_order_into, which
 * sums coefficients in a map keyed by the ordered term, so different spellings of one operator
 * meet in one entry.
 */
#include "tesvar/core/methods/fold.hpp"

#include "tesvar/core/common/ordered_map.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tesvar::core::methods {

Term cluster_term(const DoubleExcitation& d) {
    // The annihilators are listed in reverse, so the adjoint reads r1, r2 as creators, then c2, c1
    // as annihilators.
    return Term{{d.c1, 1}, {d.c2, 1}, {d.r2, 0}, {d.r1, 0}};
}

Term adjoint(const Term& t) {
    Term out;
    out.reserve(t.size());
    // Only the operators are conjugated here; the caller has to conjugate the coefficient.
    for (auto it = t.rbegin(); it != t.rend(); ++it) out.push_back(Ladder{it->index, 1 - it->action});
    return out;
}

namespace {

// Position of the first neighbouring pair out of canonical order, or npos.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Canonical order is creators before annihilators, with indices strictly falling inside each
// group. Equal neighbours count as disorder too, so that the caller gets to see them and drop the
// term.
std::size_t first_disorder(const Term& t) {
    for (std::size_t k = 0; k + 1 < t.size(); ++k) {
        const Ladder& l = t[k];
        const Ladder& r = t[k + 1];
        if (l.action == 0 && r.action == 1) return k;
        if (l.action == r.action && l.index <= r.index) return k;
    }
    return kNone;
}

void add_to(OrderedMap<Term, Complex, TermHash>& acc, const Term& t, Complex c) {
    if (Complex* cur = acc.find(t)) {
        *cur += c;
    } else {
        acc.set(t, c);
    }
}

void normal_order_into(OrderedMap<Term, Complex, TermHash>& acc, const Term& t, Complex coef) {
    for (const Ladder& l : t) {
        if (l.action != 0 && l.action != 1) {
            throw std::invalid_argument("action must be 0 or 1");
        }
    }
    // Depth-first over the rewriting: each swap gives one reordered term and,
    // for a_p a+_p, one contracted term.
    std::vector<std::pair<Term, Complex>> work{{t, coef}};
    while (!work.empty()) {
        auto [cur, c] = std::move(work.back());
        work.pop_back();
        const std::size_t k = first_disorder(cur);
        if (k == kNone) {
            add_to(acc, cur, c);
            continue;
        }
        const Ladder l = cur[k];
        const Ladder r = cur[k + 1];
        if (l.action == r.action && l.index == r.index) continue;  // a+_p a+_p = 0
        // Uses a_p a+_p = 1 - a+_p a_p: the contracted term keeps the sign and the swapped one
        // below changes it. The contraction must be built first, since the swap alters cur and the
        // push then moves it away.
        if (l.action == 0 && r.action == 1 && l.index == r.index) {
            Term contracted;
            contracted.reserve(cur.size() - 2);
            contracted.insert(contracted.end(), cur.begin(), cur.begin() + static_cast<std::ptrdiff_t>(k));
            contracted.insert(contracted.end(), cur.begin() + static_cast<std::ptrdiff_t>(k + 2), cur.end());
            work.emplace_back(std::move(contracted), c);
        }
        std::swap(cur[k], cur[k + 1]);
        work.emplace_back(std::move(cur), -c);
    }
}

}  // namespace

TermList normal_ordered(const Term& t, Complex coef) {
    OrderedMap<Term, Complex, TermHash> acc;
    normal_order_into(acc, t, coef);
    TermList out;
    acc.for_each([&](const Term& k, const Complex& v) {
        // Only exact zeros are dropped; small rounding leftovers stay in the list.
        if (v != Complex(0.0, 0.0)) out.emplace_back(k, v);
    });
    return out;
}

double nonhermiticity_l1(const TermList& op) {
    OrderedMap<Term, Complex, TermHash> diff;
    for (const auto& [t, c] : op) {
        normal_order_into(diff, t, c);
        // Subtracting the adjoint in the same map cancels whatever is Hermitian. A lone a+_2 a_1
        // with coefficient 1 leaves +1 and -1 on two different terms, so the total is 2.
        normal_order_into(diff, adjoint(t), -std::conj(c));
    }
    double total = 0.0;
    diff.for_each([&](const Term&, const Complex& v) { total += std::abs(v); });
    return total;
}

double safe_denominator(double d) {
    // NaN fails this comparison and is returned unchanged.
    if (std::fabs(d) < kMinDenominator) {
        // The nudge sends an exact zero (and the tiniest negatives) up.
        constexpr double kNudge = 1e-30;
        const double s = d + kNudge;
        return s > 0.0 ? kMinDenominator : (s < 0.0 ? -kMinDenominator : 0.0);
    }
    return d;
}

double norm2(const std::vector<double>& r) {
    // Scaled sum of squares: no overflow for large entries, NaN and inf kept.
    double scale = 0.0;
    for (double x : r) {
        // fmax ignores a NaN argument, so it has to be caught by hand.
        if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
        scale = std::fmax(scale, std::fabs(x));
    }
    // Dividing by a scale of zero or infinity would turn the result into NaN. Otherwise {3e200,
    // 4e200} gives ratios 0.75 and 1, a sum of 1.5625 and a norm of 5e200, though the plain
    // squares would overflow.
    if (scale == 0.0 || std::isinf(scale)) return scale;
    double sum = 0.0;
    for (double x : r) {
        const double y = x / scale;
        sum += y * y;
    }
    return scale * std::sqrt(sum);
}

std::vector<double> jacobi_step(const std::vector<double>& theta, const std::vector<double>& r,
                                const std::vector<double>& denom, double damping) {
    if (theta.size() != r.size() || theta.size() != denom.size()) {
        throw std::invalid_argument("amplitudes, residuals and denominators differ in length");
    }
    std::vector<double> out(theta.size());
    // The correction is added, so the sign of denom decides its direction: theta 0.1, damping 0.5,
    // r 0.2 and denom -2 give 0.05.
    for (std::size_t k = 0; k < theta.size(); ++k) out[k] = theta[k] + (damping * r[k]) / denom[k];
    return out;
}

std::size_t argmin_real(const std::vector<Complex>& w) {
    if (w.empty()) throw std::invalid_argument("no eigenvalues to choose from");
    std::size_t best = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
        const double x = w[k].real();
        // The first NaN wins outright, as in NumPy's argmin; starting at k = 0 lets the first
        // entry be tested too. Ties keep the earliest index.
        if (std::isnan(x)) return k;
        if (x < w[best].real()) best = k;
    }
    return best;
}

// By Gershgorin's theorem no eigenvalue has a real part below the smallest diag - radius over the
// lines. This holds for rows and columns alike, so either compressed layout will do.
double gershgorin_lower_bound(std::size_t n, const std::vector<std::int64_t>& ptr,
                              const std::vector<std::int64_t>& idx,
                              const std::vector<Complex>& val) {
    if (ptr.size() != n + 1 || idx.size() != val.size()) {
        throw std::invalid_argument("compressed matrix arrays do not match its size");
    }
    if (n == 0) throw std::invalid_argument("an empty matrix has no eigenvalues");
    double bound = std::numeric_limits<double>::infinity();
    for (std::size_t line = 0; line < n; ++line) {
        const std::int64_t lo = ptr[line];
        const std::int64_t hi = ptr[line + 1];
        // Checked before the inner loop because lo and hi index idx and val directly.
        if (lo < 0 || hi < lo || static_cast<std::size_t>(hi) > idx.size()) {
            throw std::invalid_argument("compressed matrix pointers out of range");
        }
        Complex diag{0.0, 0.0};
        // Off-diagonal entries may repeat; sum per minor index before |.|.
        OrderedMap<std::int64_t, Complex> off;
        for (std::int64_t p = lo; p < hi; ++p) {
            const std::int64_t m = idx[static_cast<std::size_t>(p)];
            if (m < 0 || static_cast<std::size_t>(m) >= n) {
                throw std::invalid_argument("compressed matrix index out of range");
            }
            const Complex v = val[static_cast<std::size_t>(p)];
            if (static_cast<std::size_t>(m) == line) {
                diag += v;
            } else if (Complex* cur = off.find(m)) {
                *cur += v;
            } else {
                off.set(m, v);
            }
        }
        double radius = 0.0;
        // Summing repeats first keeps the bound tight: entries 0.5 and -0.5 at one index add 0 to
        // the radius, not 1. A line with no entries has diag and radius 0, which caps the bound at
        // 0.
        off.for_each([&](const std::int64_t&, const Complex& v) { radius += std::abs(v); });
        bound = std::fmin(bound, diag.real() - radius);
    }
    return bound;
}

}  // namespace tesvar::core::methods

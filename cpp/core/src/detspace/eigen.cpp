#include "detspace_internal.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace tesvar::core::detspace::internal {

std::size_t binomial(int n, int k) {
    // Pascal's triangle up to 64 (C(64, 32) still fits), built once and read-only.
    static const std::vector<std::vector<std::size_t>> table = [] {
        std::vector<std::vector<std::size_t>> t(65, std::vector<std::size_t>(65, 0));
        for (int i = 0; i <= 64; ++i) {
            t[i][0] = 1;
            for (int j = 1; j <= i; ++j) t[i][j] = t[i - 1][j - 1] + t[i - 1][j];
        }
        return t;
    }();
    if (k < 0 || n < 0 || k > n) return 0;
    return table[n][k];
}

namespace {

// Cyclic Jacobi on a real symmetric matrix; returns the lowest eigenvalue and
// its eigenvector.
double jacobi_lowest(std::vector<double> a, std::size_t n, std::vector<double>& vec) {
    std::vector<double> v(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, total = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                total += a[i * n + j] * a[i * n + j];
                if (i != j) off += a[i * n + j] * a[i * n + j];
            }
        if (off <= 1e-30 * total || off == 0.0) break;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = a[p * n + q];
                if (apq == 0.0) continue;
                const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (std::size_t k = 0; k < n; ++k) {
                    const double akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * aqk;
                    a[q * n + k] = s * apk + c * aqk;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double vkp = v[k * n + p], vkq = v[k * n + q];
                    v[k * n + p] = c * vkp - s * vkq;
                    v[k * n + q] = s * vkp + c * vkq;
                }
            }
        }
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (a[i * n + i] < a[best * n + best]) best = i;
    vec.assign(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) vec[k] = v[k * n + best];
    return a[best * n + best];
}

}  // namespace

template <>
double dense_lowest<double>(const std::vector<double>& a, std::size_t n, std::vector<double>& vec) {
    return jacobi_lowest(a, n, vec);
}

template <>
double dense_lowest<Complex>(const std::vector<Complex>& a, std::size_t n, std::vector<Complex>& vec) {
    // [[Re, -Im], [Im, Re]] is real symmetric with every eigenvalue of `a`
    // twice; (u; w) eigenvector gives u + i w.
    const std::size_t m = 2 * n;
    std::vector<double> r(m * m);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const Complex x = a[i * n + j];
            r[i * m + j] = x.real();
            r[(i + n) * m + j + n] = x.real();
            r[i * m + j + n] = -x.imag();
            r[(i + n) * m + j] = x.imag();
        }
    std::vector<double> rv;
    const double e = jacobi_lowest(r, m, rv);
    vec.assign(n, Complex(0.0, 0.0));
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        vec[i] = Complex(rv[i], rv[i + n]);
        norm += std::norm(vec[i]);
    }
    norm = std::sqrt(norm);
    for (auto& x : vec) x /= norm;
    return e;
}

namespace {

template <class S>
double abs2(const S& x) {
    return std::norm(x);
}

// Number of eigenvalues of the symmetric tridiagonal matrix (d, e) below x
// (Sturm sequence; e2 holds the squared off-diagonal elements).
std::size_t count_below(const std::vector<double>& d, const std::vector<double>& e2, double x) {
    std::size_t count = 0;
    double q = 1.0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        q = d[i] - x - (i == 0 ? 0.0 : e2[i - 1] / q);
        if (q == 0.0) q = -1e-300;  // a zero pivot counts as just below
        if (q < 0.0) ++count;
    }
    return count;
}

// sum_j row[j] v[j] over j < len, adding conj(row[j]) * vi to p[j] on the way
// (one row of a Hermitian matrix held as its lower triangle).
template <class S>
S lower_row_product(const S* __restrict row, const S* __restrict v, S* __restrict p, S vi, std::size_t len) {
    S acc0(0), acc1(0);
    std::size_t j = 0;
    for (; j + 2 <= len; j += 2) {
        acc0 += row[j] * v[j];
        acc1 += row[j + 1] * v[j + 1];
        p[j] += conj_of(row[j]) * vi;
        p[j + 1] += conj_of(row[j + 1]) * vi;
    }
    for (; j < len; ++j) {
        acc0 += row[j] * v[j];
        p[j] += conj_of(row[j]) * vi;
    }
    return acc0 + acc1;
}

// row[j] -= vi conj(w[j]) + wi conj(v[j]) for j < len.
template <class S>
void rank_two_update(S* __restrict row, const S* __restrict v, const S* __restrict w, S vi, S wi,
                     std::size_t len) {
    for (std::size_t j = 0; j < len; ++j) row[j] -= vi * conj_of(w[j]) + wi * conj_of(v[j]);
}

}  // namespace

template <class S>
double dense_lowest_eigenvalue(std::vector<S>& a, std::size_t n, Interrupt& interrupt) {
    if (n == 0) throw std::invalid_argument("empty matrix");
    // Householder reflections H = 1 - 2 v v^dagger zero each column below the
    // subdiagonal; only the lower triangle of the trailing block is kept up to
    // date. A Hermitian tridiagonal matrix is unitarily similar to the real one
    // with the moduli of its off-diagonal elements, which is all bisection needs.
    std::vector<double> d(n), e2(n > 1 ? n - 1 : 0, 0.0);
    std::vector<S> v(n), p(n);
    for (std::size_t k = 0; k + 2 < n; ++k) {
        double xnorm2 = 0.0;
        for (std::size_t i = k + 1; i < n; ++i) xnorm2 += abs2(a[i * n + k]);
        e2[k] = xnorm2;
        const double x0abs = std::abs(a[(k + 1) * n + k]);
        if (xnorm2 == 0.0 || xnorm2 == x0abs * x0abs) continue;  // already reduced
        const double xnorm = std::sqrt(xnorm2);
        const S phase = x0abs == 0.0 ? S(1.0) : a[(k + 1) * n + k] / x0abs;
        // v = x - alpha e1 with alpha = -phase |x|, normalised.
        for (std::size_t i = k + 1; i < n; ++i) v[i] = a[i * n + k];
        v[k + 1] += phase * xnorm;
        const double vnorm = std::sqrt(2.0 * xnorm * (xnorm + x0abs));
        for (std::size_t i = k + 1; i < n; ++i) v[i] /= vnorm;
        // p = A v from the lower triangle.
        for (std::size_t i = k + 1; i < n; ++i) p[i] = S(0);
        for (std::size_t i = k + 1; i < n; ++i) {
            const S* row = a.data() + i * n;
            p[i] += row[i] * v[i] + lower_row_product(row + k + 1, v.data() + k + 1, p.data() + k + 1,
                                                      v[i], i - k - 1);
            interrupt.tick();
        }
        S gamma(0);
        for (std::size_t i = k + 1; i < n; ++i) gamma += conj_of(v[i]) * p[i];
        const double g = real_of(gamma);
        // A <- A - 2 (v w^dagger + w v^dagger), w = p - g v.
        for (std::size_t i = k + 1; i < n; ++i) p[i] -= g * v[i];
        for (std::size_t i = k + 1; i < n; ++i) {
            rank_two_update(a.data() + i * n + k + 1, v.data() + k + 1, p.data() + k + 1, 2.0 * v[i],
                            2.0 * p[i], i - k);
            interrupt.tick();
        }
    }
    for (std::size_t i = 0; i < n; ++i) d[i] = real_of(a[i * n + i]);
    if (n >= 2) e2[n - 2] = abs2(a[(n - 1) * n + n - 2]);

    // Bisection between Gershgorin bounds: each step keeps an interval holding
    // the lowest eigenvalue; the Sturm count is backward stable.
    double lo = d[0], hi = d[0];
    for (std::size_t i = 0; i < n; ++i) {
        const double r = (i > 0 ? std::sqrt(e2[i - 1]) : 0.0) + (i + 1 < n ? std::sqrt(e2[i]) : 0.0);
        lo = std::min(lo, d[i] - r);
        hi = std::max(hi, d[i] + r);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) throw std::invalid_argument("matrix is not finite");
    for (int it = 0; it < 2000; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        if (count_below(d, e2, mid) >= 1)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

template double dense_lowest_eigenvalue<double>(std::vector<double>&, std::size_t, Interrupt&);
template double dense_lowest_eigenvalue<Complex>(std::vector<Complex>&, std::size_t, Interrupt&);

namespace {

template <class S>
S dot(const std::vector<S>& a, const std::vector<S>& b) {
    S s(0);
    for (std::size_t i = 0; i < a.size(); ++i) s += conj_of(a[i]) * b[i];
    return s;
}

template <class S>
double norm(const std::vector<S>& a) {
    double s = 0.0;
    for (const S& x : a) s += std::norm(x);
    return std::sqrt(s);
}

// Orthogonalises v against the basis twice and returns the fraction of its
// norm that remains; v is normalised when anything remains.
template <class S>
double orthonormalise(std::vector<S>& v, const std::vector<std::vector<S>>& basis) {
    const double before = norm(v);
    if (before == 0.0 || !std::isfinite(before)) return 0.0;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& b : basis) {
            const S c = dot(b, v);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] -= c * b[i];
        }
    const double after = norm(v);
    if (after > 0.0)
        for (auto& x : v) x /= after;
    return after / before;
}

// Indices of the `count` smallest diagonal elements, ascending (ties by index).
std::vector<std::size_t> lowest_diagonal(const std::vector<double>& diag, std::size_t count) {
    auto less = [&diag](std::size_t a, std::size_t b) {
        return diag[a] < diag[b] || (diag[a] == diag[b] && a < b);
    };
    std::vector<std::size_t> heap;  // max-heap of the best so far
    for (std::size_t i = 0; i < diag.size(); ++i) {
        if (heap.size() < count) {
            heap.push_back(i);
            std::push_heap(heap.begin(), heap.end(), less);
        } else if (less(i, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), less);
            heap.back() = i;
            std::push_heap(heap.begin(), heap.end(), less);
        }
    }
    std::sort_heap(heap.begin(), heap.end(), less);
    return heap;
}

// A new direction counts when at least this fraction of it lies outside the
// subspace; below that it is mostly rounding noise of vectors already held.
constexpr double kFresh = 1e-6;
// A preconditioned correction with less than this fraction outside the
// subspace points back along the estimate (the start is nearly an
// eigenvector of the diagonal): the subspace is then widened also by the
// residual and the next-best diagonal directions.
constexpr double kAlongEstimate = 1e-3;

}  // namespace

template <class S>
double davidson_lowest(std::size_t dim, const std::function<void(const S*, S*)>& apply,
                       const std::vector<double>& diag, Interrupt& interrupt, double tol) {
    if (dim == 0) throw std::invalid_argument("empty space");
    const std::size_t max_sub = std::min<std::size_t>(dim, 24);
    // Unit vectors of the lowest diagonal elements, tried in turn when the
    // correction stops adding anything new.
    const std::vector<std::size_t> best = lowest_diagonal(diag, std::min<std::size_t>(dim, 64));
    std::size_t next_best = 0;
    double diag_scale = 0.0;
    for (double x : diag) diag_scale = std::max(diag_scale, std::fabs(x));

    // Start from the lowest diagonal element plus a small component in every
    // direction, so that no symmetry of the start hides the lowest state.
    // The seed is fixed: results depend on the inputs only.
    std::vector<S> v(dim);
    {
        std::mt19937_64 rng(20240613);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (auto& x : v) x = S(u(rng));
        const double n0 = norm(v);
        for (auto& x : v) x *= 1e-2 / n0;
        v[best[0]] += S(1.0);
        const double n1 = norm(v);
        for (auto& x : v) x /= n1;
    }

    std::vector<std::vector<S>> V, AV;
    std::vector<S> g;  // Rayleigh matrix V^dagger A V, max_sub x max_sub
    g.assign(max_sub * max_sub, S(0));
    // Appends an orthonormal direction and its product; false when full.
    auto push = [&](const std::vector<S>& vec) {
        if (V.size() >= max_sub) return false;
        V.push_back(vec);
        AV.emplace_back(dim);
        apply(V.back().data(), AV.back().data());
        interrupt.poll();
        const std::size_t j = V.size() - 1;
        for (std::size_t i = 0; i <= j; ++i) {
            const S e = dot(V[i], AV[j]);
            g[i * max_sub + j] = e;
            g[j * max_sub + i] = conj_of(e);
        }
        g[j * max_sub + j] = S(real_of(g[j * max_sub + j]));
        return true;
    };
    // Pairs already applied (after a restart): only the Rayleigh matrix is redone.
    auto rebuild = [&]() {
        for (std::size_t j = 0; j < V.size(); ++j)
            for (std::size_t i = 0; i <= j; ++i) {
                const S e = dot(V[i], AV[j]);
                g[i * max_sub + j] = e;
                g[j * max_sub + i] = conj_of(e);
            }
        for (std::size_t j = 0; j < V.size(); ++j) g[j * max_sub + j] = S(real_of(g[j * max_sub + j]));
    };

    push(v);
    std::vector<S> x(dim), ax(dim), r(dim), prev_x, prev_ax;
    double theta = 0.0;
    for (int iter = 0; iter < 5000; ++iter) {
        const std::size_t k = V.size();
        std::vector<S> gk(k * k), y;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j) gk[i * k + j] = g[i * max_sub + j];
        theta = dense_lowest(gk, k, y);
        std::fill(x.begin(), x.end(), S(0));
        std::fill(ax.begin(), ax.end(), S(0));
        for (std::size_t j = 0; j < k; ++j) {
            const S yj = y[j];
            const S* vj = V[j].data();
            const S* avj = AV[j].data();
            for (std::size_t i = 0; i < dim; ++i) {
                x[i] += yj * vj[i];
                ax[i] += yj * avj[i];
            }
        }
        for (std::size_t i = 0; i < dim; ++i) r[i] = ax[i] - theta * x[i];
        const double rn = norm(r);
        const double scale = std::max(diag_scale, norm(ax));
        if (!std::isfinite(rn) || !std::isfinite(theta)) throw std::runtime_error("lowest eigenvalue is not finite");
        if (rn <= tol * scale || k == dim) return theta;

        if (k + 3 > max_sub) {
            // Restart from the current estimate and the previous one: the pair
            // keeps most of the progress, also between close eigenvalues.
            const double xn = norm(x);
            V.assign(1, x);
            AV.assign(1, ax);
            for (auto& e : V[0]) e /= xn;
            for (auto& e : AV[0]) e /= xn;
            if (!prev_x.empty()) {
                for (int pass = 0; pass < 2; ++pass) {
                    const S c = dot(V[0], prev_x);
                    for (std::size_t i = 0; i < dim; ++i) {
                        prev_x[i] -= c * V[0][i];
                        prev_ax[i] -= c * AV[0][i];
                    }
                }
                const double pn = norm(prev_x);
                if (pn > 1e-8) {
                    for (auto& e : prev_x) e /= pn;
                    for (auto& e : prev_ax) e /= pn;
                    V.push_back(prev_x);
                    AV.push_back(prev_ax);
                }
            }
            rebuild();
        }
        prev_x = x;
        prev_ax = ax;

        // Preconditioned correction r / (D - theta).
        for (std::size_t i = 0; i < dim; ++i) {
            double den = diag[i] - theta;
            const double floor = 1e-8 * std::max(scale, 1e-300);
            if (std::fabs(den) < floor) den = den < 0 ? -floor : floor;
            v[i] = r[i] / den;
        }
        const double kept = orthonormalise(v, V);
        std::size_t added = 0;
        if (kept > kFresh && push(v)) ++added;
        if (kept <= kAlongEstimate) {
            // The correction points back along the estimate. The residual is
            // orthogonal to the subspace and lowers the Rayleigh quotient, so
            // it always makes progress; the next-best diagonal directions
            // bring in the determinants the estimate may be missing.
            v = r;
            if (orthonormalise(v, V) > kFresh && push(v)) ++added;
            while (next_best < best.size() && V.size() < max_sub) {
                std::fill(v.begin(), v.end(), S(0));
                v[best[next_best++]] = S(1.0);
                if (orthonormalise(v, V) > kFresh && push(v)) {
                    ++added;
                    break;
                }
            }
        }
        // Nothing outside the subspace is left to add: the estimate is as good
        // as the arithmetic allows, which must still be close to converged.
        if (added == 0) {
            if (rn <= 1e-6 * scale) return theta;
            throw NotConverged();
        }
    }
    throw NotConverged();
}

template double davidson_lowest<double>(std::size_t, const std::function<void(const double*, double*)>&,
                                        const std::vector<double>&, Interrupt&, double);
template double davidson_lowest<Complex>(std::size_t, const std::function<void(const Complex*, Complex*)>&,
                                         const std::vector<double>&, Interrupt&, double);

}  // namespace tesvar::core::detspace::internal

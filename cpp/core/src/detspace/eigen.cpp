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

// Cyclic Jacobi on a Hermitian matrix. Each rotation first turns a_pq real by
// a phase on column q, then zeroes it with a real plane rotation; `v`
// accumulates the product of the rotations (row-major, columns eigenvectors).
template <class S>
void jacobi_all(std::vector<S>& a, std::size_t n, std::vector<S>& v) {
    v.assign(n * n, S(0));
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = S(1.0);
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, total = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                total += std::norm(a[i * n + j]);
                if (i != j) off += std::norm(a[i * n + j]);
            }
        if (off <= 1e-30 * total || off == 0.0) break;
        for (std::size_t p = 0; p + 1 < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) {
                const S apq = a[p * n + q];
                const double m = std::abs(apq);
                if (m == 0.0) continue;
                const S ph = apq / m;
                const S phc = conj_of(ph);
                const double theta = (real_of(a[q * n + q]) - real_of(a[p * n + p])) / (2.0 * m);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (std::size_t k = 0; k < n; ++k) {
                    const S akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * phc * akq;
                    a[k * n + q] = s * akp + c * phc * akq;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const S apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * ph * aqk;
                    a[q * n + k] = s * apk + c * ph * aqk;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const S vkp = v[k * n + p], vkq = v[k * n + q];
                    v[k * n + p] = c * vkp - s * phc * vkq;
                    v[k * n + q] = s * vkp + c * phc * vkq;
                }
            }
        }
    }
}

}  // namespace

template <class S>
void dense_eigenpairs(const std::vector<S>& a, std::size_t n, std::vector<double>& values, std::vector<S>& vectors) {
    std::vector<S> work = a;
    std::vector<S> v;
    jacobi_all(work, n, v);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&work, n](std::size_t x, std::size_t y) {
        return real_of(work[x * n + x]) < real_of(work[y * n + y]);
    });
    values.resize(n);
    vectors.assign(n * n, S(0));
    for (std::size_t j = 0; j < n; ++j) {
        values[j] = real_of(work[order[j] * n + order[j]]);
        for (std::size_t i = 0; i < n; ++i) vectors[i * n + j] = v[i * n + order[j]];
    }
}

template void dense_eigenpairs<double>(const std::vector<double>&, std::size_t, std::vector<double>&,
                                       std::vector<double>&);
template void dense_eigenpairs<Complex>(const std::vector<Complex>&, std::size_t, std::vector<double>&,
                                        std::vector<Complex>&);

template <class S>
double dense_lowest(const std::vector<S>& a, std::size_t n, std::vector<S>& vec) {
    std::vector<double> values;
    std::vector<S> vectors;
    dense_eigenpairs(a, n, values, vectors);
    vec.resize(n);
    for (std::size_t i = 0; i < n; ++i) vec[i] = vectors[i * n];
    return values[0];
}

template double dense_lowest<double>(const std::vector<double>&, std::size_t, std::vector<double>&);
template double dense_lowest<Complex>(const std::vector<Complex>&, std::size_t, std::vector<Complex>&);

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
// Largest subspace, and the lowest Ritz vectors a restart keeps (besides the
// previous estimate): keeping several holds on to the progress made towards
// close-lying states, which a restart from the estimate alone throws away.
constexpr std::size_t kMaxSubspace = 24;
constexpr std::size_t kRestartKeep = 6;

// Orthonormalises the columns of the k x m matrix q (row-major) in place by
// two passes of modified Gram-Schmidt; a column with less than `keep` of its
// norm left is dropped. Returns the number of columns kept (moved to the front).
template <class S>
std::size_t orthonormal_columns(std::vector<S>& q, std::size_t k, std::size_t m, double keep) {
    std::size_t kept = 0;
    for (std::size_t j = 0; j < m; ++j) {
        double before = 0.0;
        for (std::size_t i = 0; i < k; ++i) before += std::norm(q[i * m + j]);
        before = std::sqrt(before);
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t c = 0; c < kept; ++c) {
                S d(0);
                for (std::size_t i = 0; i < k; ++i) d += conj_of(q[i * m + c]) * q[i * m + j];
                for (std::size_t i = 0; i < k; ++i) q[i * m + j] -= d * q[i * m + c];
            }
        double after = 0.0;
        for (std::size_t i = 0; i < k; ++i) after += std::norm(q[i * m + j]);
        after = std::sqrt(after);
        if (before == 0.0 || !(after > keep * before)) continue;
        for (std::size_t i = 0; i < k; ++i) q[i * m + kept] = q[i * m + j] / after;
        ++kept;
    }
    return kept;
}

}  // namespace

// Davidson's method for the lowest eigenpair. The subspace basis V and its
// products AV are only ever changed together: new directions are applied
// afresh, and a restart maps both through the same orthonormal matrix built
// in the small coefficient space, so the products never drift from their
// vectors by more than rounding. (Forming the difference of two nearly equal
// estimates in the full space, by contrast, magnifies the rounding of their
// products by the inverse of that difference; near convergence that exceeds
// the tolerance and the search wanders without end.)
template <class S>
IterativeResult davidson_lowest(std::size_t dim, const std::function<void(const S*, S*)>& apply,
                                const std::vector<double>& diag, Interrupt& interrupt, double tol,
                                int max_iterations) {
    if (dim == 0) throw std::invalid_argument("empty space");
    const std::size_t max_sub = std::min<std::size_t>(dim, kMaxSubspace);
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
    std::vector<S> g(max_sub * max_sub, S(0));  // Rayleigh matrix V^dagger A V
    auto set_rayleigh = [&](std::size_t i, std::size_t j) {
        const S e = dot(V[i], AV[j]);
        g[i * max_sub + j] = i == j ? S(real_of(e)) : e;
        g[j * max_sub + i] = i == j ? S(real_of(e)) : conj_of(e);
    };
    // Appends an orthonormal direction and its product; false when full.
    auto push = [&](const std::vector<S>& vec) {
        if (V.size() >= max_sub) return false;
        V.push_back(vec);
        AV.emplace_back(dim);
        apply(V.back().data(), AV.back().data());
        interrupt.poll();
        const std::size_t j = V.size() - 1;
        for (std::size_t i = 0; i <= j; ++i) set_rayleigh(i, j);
        return true;
    };
    // V <- V q and AV <- AV q for a k x m matrix q with orthonormal columns,
    // row by row in place; the Rayleigh matrix is then recomputed.
    auto transform = [&](const std::vector<S>& q, std::size_t m) {
        const std::size_t k = V.size();
        std::vector<S> row(k);
        for (auto* basis : {&V, &AV}) {
            auto& b = *basis;
            for (std::size_t i = 0; i < dim; ++i) {
                for (std::size_t l = 0; l < k; ++l) row[l] = b[l][i];
                for (std::size_t j = 0; j < m; ++j) {
                    S acc(0);
                    for (std::size_t l = 0; l < k; ++l) acc += row[l] * q[l * m + j];
                    b[j][i] = acc;
                }
                if ((i & 0xffff) == 0) interrupt.tick();
            }
            b.resize(m);
        }
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i <= j; ++i) set_rayleigh(i, j);
    };

    push(v);
    std::vector<S> x(dim), ax(dim), r(dim);
    std::vector<S> prev;  // the previous estimate in the coefficients of V
    bool restarted = false;
    IterativeResult out;
    for (int iter = 0; iter < max_iterations; ++iter) {
        const std::size_t k = V.size();
        std::vector<S> gk(k * k), y;
        std::vector<double> w;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j) gk[i * k + j] = g[i * max_sub + j];
        dense_eigenpairs(gk, k, w, y);
        const double theta = w[0];
        std::fill(x.begin(), x.end(), S(0));
        std::fill(ax.begin(), ax.end(), S(0));
        for (std::size_t j = 0; j < k; ++j) {
            const S yj = y[j * k];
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
        out = IterativeResult{theta, iter + 1, rn, tol * scale};
        if (k == dim) return out;
        if (rn <= tol * scale) {
            if (!restarted) return out;
            // Check the estimate against a fresh product: restarts map the
            // products by rounding-accurate but not exact transformations.
            apply(x.data(), ax.data());
            interrupt.poll();
            const double xn = norm(x);
            for (std::size_t i = 0; i < dim; ++i) r[i] = ax[i] - theta * x[i];
            if (norm(r) <= tol * scale * xn) return out;
            for (std::size_t i = 0; i < dim; ++i) {
                x[i] /= xn;
                ax[i] /= xn;
            }
            V.assign(1, x);
            AV.assign(1, ax);
            set_rayleigh(0, 0);
            prev.clear();
            restarted = false;
            continue;
        }

        if (k + 2 > max_sub) {
            // Thick restart: the lowest Ritz vectors and the previous
            // estimate, as columns of an orthonormal k x m matrix.
            const std::size_t keep = std::min(kRestartKeep, k);
            const std::size_t m = keep + 1;
            std::vector<S> q(k * m, S(0));
            for (std::size_t i = 0; i < k; ++i)
                for (std::size_t j = 0; j < keep; ++j) q[i * m + j] = y[i * k + j];
            for (std::size_t i = 0; i < prev.size(); ++i) q[i * m + keep] = prev[i];
            const std::size_t kept = orthonormal_columns(q, k, m, 1e-8);
            if (kept < m)
                for (std::size_t i = 0; i < k; ++i) q.erase(q.begin() + i * kept + kept, q.begin() + i * kept + m);
            transform(q, kept);
            restarted = true;
            prev.assign(kept, S(0));
            prev[0] = S(1.0);  // the estimate is the first column
        } else {
            prev.assign(k, S(0));
            for (std::size_t i = 0; i < k; ++i) prev[i] = y[i * k];
        }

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
            if (rn <= 1e-6 * scale) return out;
            throw NotConverged(out);
        }
    }
    throw NotConverged(out);
}

template IterativeResult davidson_lowest<double>(std::size_t, const std::function<void(const double*, double*)>&,
                                                 const std::vector<double>&, Interrupt&, double, int);
template IterativeResult davidson_lowest<Complex>(std::size_t,
                                                  const std::function<void(const Complex*, Complex*)>&,
                                                  const std::vector<double>&, Interrupt&, double, int);

}  // namespace tesvar::core::detspace::internal

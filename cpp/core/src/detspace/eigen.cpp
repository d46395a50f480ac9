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

template <class S>
double dense_lowest_eigenvalue_bytes(std::size_t n) {
    // d and e2, then the Householder vector v and the product p.
    return 2.0 * static_cast<double>(n) * (sizeof(double) + sizeof(S));
}

template double dense_lowest_eigenvalue_bytes<double>(std::size_t);
template double dense_lowest_eigenvalue_bytes<Complex>(std::size_t);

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
// Lowest diagonal elements whose unit vectors may widen a stalled subspace.
constexpr std::size_t kDiagonalDirections = 64;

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

// Eigenpairs of a subspace's Rayleigh matrix: `values` ascending, column j
// of the k x k `vectors` (row-major) the coefficients of the j-th Ritz vector
// in the subspace's basis.
template <class S>
struct RitzPairs {
    std::size_t k = 0;
    std::vector<double> values;
    std::vector<S> vectors;
};

// The search subspace of the Davidson iteration: an orthonormal basis V, its
// products AV and the Rayleigh matrix V^dagger A V, only ever changed
// together. New directions are applied afresh, and a restart maps V and AV
// through the same orthonormal matrix built in the small coefficient space,
// so the products never drift from their vectors by more than rounding.
// (Forming the difference of two nearly equal estimates in the full space,
// by contrast, magnifies the rounding of their products by the inverse of
// that difference; near convergence that exceeds the tolerance and the
// search wanders without end.) It refers to the caller's product and
// interrupt, which outlive it.
template <class S>
class Subspace {
public:
    using Apply = std::function<void(const S*, S*)>;

    Subspace(std::size_t dim, std::size_t capacity, const Apply& apply, Interrupt& interrupt)
        : dim_(dim), capacity_(capacity), apply_(apply), interrupt_(interrupt),
          rayleigh_(capacity * capacity, S(0)) {}

    std::size_t size() const { return basis_.size(); }
    std::size_t capacity() const { return capacity_; }

    // av = A v, then a check for an interruption.
    void apply(const S* v, S* av) {
        apply_(v, av);
        interrupt_.poll();
    }

    // Orthonormalises v against the basis; the fraction of its norm left.
    double orthogonalise(std::vector<S>& v) const { return orthonormalise(v, basis_); }

    // Appends a unit direction orthogonal to the basis, with its product;
    // false (and nothing changed) when the subspace is full.
    bool append(const std::vector<S>& v) {
        if (basis_.size() >= capacity_) return false;
        basis_.push_back(v);
        products_.emplace_back(dim_);
        apply(basis_.back().data(), products_.back().data());
        const std::size_t j = basis_.size() - 1;
        for (std::size_t i = 0; i <= j; ++i) set_rayleigh(i, j);
        return true;
    }

    // Rayleigh-Ritz: every eigenpair of the Rayleigh matrix.
    RitzPairs<S> rayleigh_ritz() const {
        const std::size_t k = size();
        RitzPairs<S> out;
        out.k = k;
        std::vector<S> gk(k * k);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j) gk[i * k + j] = rayleigh_[i * capacity_ + j];
        dense_eigenpairs(gk, k, out.values, out.vectors);
        return out;
    }

    // The lowest Ritz vector x = V y and its product ax = AV y.
    void lowest_ritz_vector(const RitzPairs<S>& ritz, std::vector<S>& x, std::vector<S>& ax) const {
        std::fill(x.begin(), x.end(), S(0));
        std::fill(ax.begin(), ax.end(), S(0));
        for (std::size_t j = 0; j < ritz.k; ++j) {
            const S yj = ritz.vectors[j * ritz.k];
            const S* vj = basis_[j].data();
            const S* avj = products_[j].data();
            for (std::size_t i = 0; i < dim_; ++i) {
                x[i] += yj * vj[i];
                ax[i] += yj * avj[i];
            }
        }
    }

    // Thick restart onto the lowest Ritz vectors and the previous estimate
    // (its coefficients in the basis; empty when there is none), as the
    // orthonormalised columns of a k x m matrix, the lowest Ritz vector
    // first. Returns the number of vectors kept.
    std::size_t restart(const RitzPairs<S>& ritz, const std::vector<S>& previous) {
        const std::size_t k = size();
        const std::size_t keep = std::min(kRestartKeep, k);
        const std::size_t m = keep + 1;
        std::vector<S> q(k * m, S(0));
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < keep; ++j) q[i * m + j] = ritz.vectors[i * k + j];
        for (std::size_t i = 0; i < previous.size(); ++i) q[i * m + keep] = previous[i];
        const std::size_t kept = orthonormal_columns(q, k, m, 1e-8);
        if (kept < m)
            for (std::size_t i = 0; i < k; ++i) q.erase(q.begin() + i * kept + kept, q.begin() + i * kept + m);
        transform(q, kept);
        return kept;
    }

    // Starts again from the unit vector x alone, with its product ax.
    void collapse(const std::vector<S>& x, const std::vector<S>& ax) {
        basis_.assign(1, x);
        products_.assign(1, ax);
        set_rayleigh(0, 0);
    }

private:
    void set_rayleigh(std::size_t i, std::size_t j) {
        const S e = dot(basis_[i], products_[j]);
        rayleigh_[i * capacity_ + j] = i == j ? S(real_of(e)) : e;
        rayleigh_[j * capacity_ + i] = i == j ? S(real_of(e)) : conj_of(e);
    }

    // V <- V q and AV <- AV q for a k x m matrix q with orthonormal columns,
    // row by row in place; the Rayleigh matrix is then recomputed.
    void transform(const std::vector<S>& q, std::size_t m) {
        const std::size_t k = basis_.size();
        std::vector<S> row(k);
        for (auto* vectors : {&basis_, &products_}) {
            auto& b = *vectors;
            for (std::size_t i = 0; i < dim_; ++i) {
                for (std::size_t l = 0; l < k; ++l) row[l] = b[l][i];
                for (std::size_t j = 0; j < m; ++j) {
                    S acc(0);
                    for (std::size_t l = 0; l < k; ++l) acc += row[l] * q[l * m + j];
                    b[j][i] = acc;
                }
                if ((i & 0xffff) == 0) interrupt_.tick();
            }
            b.resize(m);
        }
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i <= j; ++i) set_rayleigh(i, j);
    }

    std::size_t dim_;
    std::size_t capacity_;
    const Apply& apply_;
    Interrupt& interrupt_;
    std::vector<std::vector<S>> basis_;     // V
    std::vector<std::vector<S>> products_;  // AV
    std::vector<S> rayleigh_;               // V^dagger A V, capacity x capacity
};

// The start: the unit vector of the lowest diagonal element plus a small
// component in every direction, so that no symmetry of the start hides the
// lowest state. The seed is fixed: results depend on the inputs only.
template <class S>
std::vector<S> start_vector(std::size_t dim, std::size_t lowest) {
    std::vector<S> v(dim);
    std::mt19937_64 rng(20240613);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& x : v) x = S(u(rng));
    const double n0 = norm(v);
    for (auto& x : v) x *= 1e-2 / n0;
    v[lowest] += S(1.0);
    const double n1 = norm(v);
    for (auto& x : v) x /= n1;
    return v;
}

// Unit vectors of the lowest diagonal elements, offered in turn when the
// correction stops adding anything new.
struct DiagonalDirections {
    std::vector<std::size_t> order;  // ascending diagonal
    std::size_t next = 0;            // the next one to offer
};

// Whether the estimate x, with Ritz value theta, still has a residual of at
// most `bound` against a fresh product: restarts map the products by
// rounding-accurate but not exact transformations. When it has not, the
// subspace starts again from x alone. Overwrites ax (and x, normalised); the
// residual is summed on the way, never stored.
template <class S>
bool confirmed(Subspace<S>& space, double theta, double bound, std::vector<S>& x, std::vector<S>& ax) {
    space.apply(x.data(), ax.data());
    const double xn = norm(x);
    double r2 = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) r2 += std::norm(ax[i] - theta * x[i]);
    if (std::sqrt(r2) <= bound * xn) return true;
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] /= xn;
        ax[i] /= xn;
    }
    space.collapse(x, ax);
    return false;
}

// The preconditioned correction v = r / (D - theta), each denominator kept
// at least 1e-8 of the operator's scale away from zero.
template <class S>
void precondition(const std::vector<S>& r, const std::vector<double>& diag, double theta, double scale,
                  std::vector<S>& v) {
    const double floor = 1e-8 * std::max(scale, 1e-300);
    for (std::size_t i = 0; i < r.size(); ++i) {
        double den = diag[i] - theta;
        if (std::fabs(den) < floor) den = den < 0 ? -floor : floor;
        v[i] = r[i] / den;
    }
}

// Widens the subspace by the correction v (overwritten on the way) and
// returns the number of directions added. A correction with hardly anything
// outside the subspace points back along the estimate; then the residual r
// is added too (it is orthogonal to the subspace and lowers the Rayleigh
// quotient, so it always makes progress) and the next diagonal direction,
// which brings in determinants the estimate may be missing.
template <class S>
std::size_t widen(Subspace<S>& space, std::vector<S>& v, const std::vector<S>& r, DiagonalDirections& diagonal) {
    const double kept = space.orthogonalise(v);
    std::size_t added = 0;
    if (kept > kFresh && space.append(v)) ++added;
    if (kept <= kAlongEstimate) {
        v = r;
        if (space.orthogonalise(v) > kFresh && space.append(v)) ++added;
        while (diagonal.next < diagonal.order.size() && space.size() < space.capacity()) {
            std::fill(v.begin(), v.end(), S(0));
            v[diagonal.order[diagonal.next++]] = S(1.0);
            if (space.orthogonalise(v) > kFresh && space.append(v)) {
                ++added;
                break;
            }
        }
    }
    return added;
}

}  // namespace

// Davidson's method for the lowest eigenpair: Rayleigh-Ritz on the subspace,
// the residual of the lowest Ritz pair, and the subspace widened by its
// preconditioned correction, with a thick restart when it is full.
template <class S>
IterativeResult davidson_lowest(std::size_t dim, const std::function<void(const S*, S*)>& apply,
                                const std::vector<double>& diag, Interrupt& interrupt, double tol,
                                int max_iterations) {
    if (dim == 0) throw std::invalid_argument("empty space");
    DiagonalDirections diagonal{lowest_diagonal(diag, std::min(dim, kDiagonalDirections))};
    double diag_scale = 0.0;
    for (double x : diag) diag_scale = std::max(diag_scale, std::fabs(x));

    // Two work vectors of the space's length besides the subspace: x holds
    // the start, then each Ritz vector, then the correction made from it; ax
    // holds the Ritz vector's product, then the residual in its place.
    std::vector<S> x = start_vector<S>(dim, diagonal.order[0]);
    Subspace<S> space(dim, std::min<std::size_t>(dim, kMaxSubspace), apply, interrupt);
    space.append(x);
    std::vector<S> ax(dim);
    std::vector<S>& r = ax;
    std::vector<S>& v = x;
    std::vector<S> prev;  // the previous estimate in the coefficients of the basis
    bool restarted = false;
    IterativeResult out;
    for (int iter = 0; iter < max_iterations; ++iter) {
        const std::size_t k = space.size();
        const RitzPairs<S> ritz = space.rayleigh_ritz();
        const double theta = ritz.values[0];
        space.lowest_ritz_vector(ritz, x, ax);
        const double scale = std::max(diag_scale, norm(ax));
        for (std::size_t i = 0; i < dim; ++i) r[i] = ax[i] - theta * x[i];
        const double rn = norm(r);
        if (!std::isfinite(rn) || !std::isfinite(theta)) throw std::runtime_error("lowest eigenvalue is not finite");
        out = IterativeResult{theta, iter + 1, rn, tol * scale};
        if (k == dim) return out;
        if (rn <= tol * scale) {
            if (!restarted || confirmed(space, theta, tol * scale, x, ax)) return out;
            prev.clear();
            restarted = false;
            continue;
        }
        if (k + 2 > space.capacity()) {
            const std::size_t kept = space.restart(ritz, prev);
            restarted = true;
            prev.assign(kept, S(0));
            prev[0] = S(1.0);  // the estimate is the first column
        } else {
            prev.assign(k, S(0));
            for (std::size_t i = 0; i < k; ++i) prev[i] = ritz.vectors[i * k];
        }
        precondition(r, diag, theta, scale, v);
        if (widen(space, v, r, diagonal) == 0) {
            // Nothing outside the subspace is left to add: the estimate is as
            // good as the arithmetic allows, which must still be close to
            // converged.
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

template <class S>
double davidson_bytes(std::size_t dim) {
    const double n = static_cast<double>(dim);
    const double k = static_cast<double>(std::min(dim, kMaxSubspace));
    const double s = sizeof(S), z = sizeof(std::size_t), d = sizeof(double);
    // The subspace at its fullest (V and AV, k vectors each, and the arrays
    // that hold them, up to twice their size as they grow) and x and ax.
    const double vectors = (2.0 * k + 2.0) * n * s + 4.0 * k * sizeof(std::vector<S>);
    // The Rayleigh matrix, and at a Rayleigh-Ritz step its copy, the Jacobi
    // work matrix, rotations and sorted eigenvectors (k x k each) with their
    // values and order; the previous estimate's coefficients; the diagonal
    // directions and the heap that finds them. A restart's k x (keep + 1)
    // matrix and row, and the Ritz pairs it reads, take less.
    const double small = 5.0 * k * k * s + k * (2.0 * d + z + s) + 2.0 * kDiagonalDirections * z;
    return vectors + small;
}

template double davidson_bytes<double>(std::size_t);
template double davidson_bytes<Complex>(std::size_t);

}  // namespace tesvar::core::detspace::internal

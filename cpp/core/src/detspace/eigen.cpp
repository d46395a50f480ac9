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

// Orthogonalises v against the basis twice; returns its remaining norm
// (v is normalised when that is not negligible).
template <class S>
double orthonormalise(std::vector<S>& v, const std::vector<std::vector<S>>& basis) {
    const double before = norm(v);
    if (before == 0.0) return 0.0;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& b : basis) {
            const S c = dot(b, v);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] -= c * b[i];
        }
    const double after = norm(v);
    if (after > 1e-10 * before)
        for (auto& x : v) x /= after;
    return after / before;
}

template <class S>
void fill_random(std::vector<S>& v, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& x : v) x = S(u(rng));
}

}  // namespace

template <class S>
double davidson_lowest(std::size_t dim, const std::function<void(const S*, S*)>& apply,
                       const std::vector<double>& diag, double tol) {
    if (dim == 0) throw std::invalid_argument("empty space");
    // Small spaces: the full subspace is reached without restarts.
    const std::size_t max_sub = std::min<std::size_t>(dim, 20);
    std::mt19937_64 rng(20240613);  // fixed seed: results depend on the inputs only

    // Start from the lowest diagonal element plus a small component in every
    // direction, so that no symmetry of the start hides the lowest state.
    std::vector<S> v(dim);
    fill_random(v, rng);
    {
        const double n0 = norm(v);
        for (auto& x : v) x *= 1e-2 / n0;
        const std::size_t i0 = std::min_element(diag.begin(), diag.end()) - diag.begin();
        v[i0] += S(1.0);
        const double n1 = norm(v);
        for (auto& x : v) x /= n1;
    }

    std::vector<std::vector<S>> V, AV;
    std::vector<S> x(dim), ax(dim), r(dim), prev_x, prev_ax;
    double theta = 0.0;
    for (int iter = 0; iter < 2000; ++iter) {
        V.push_back(v);
        AV.emplace_back(dim);
        apply(V.back().data(), AV.back().data());
        const std::size_t k = V.size();
        std::vector<S> g(k * k);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = i; j < k; ++j) {
                const S e = dot(V[i], AV[j]);
                g[i * k + j] = e;
                g[j * k + i] = conj_of(e);
            }
        for (std::size_t i = 0; i < k; ++i) g[i * k + i] = S(real_of(g[i * k + i]));
        std::vector<S> y;
        theta = dense_lowest(g, k, y);
        std::fill(x.begin(), x.end(), S(0));
        std::fill(ax.begin(), ax.end(), S(0));
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t i = 0; i < dim; ++i) {
                x[i] += y[j] * V[j][i];
                ax[i] += y[j] * AV[j][i];
            }
        for (std::size_t i = 0; i < dim; ++i) r[i] = ax[i] - theta * x[i];
        const double rn = norm(r);
        if (rn <= tol * std::max(1.0, std::fabs(theta)) || k == dim) return theta;

        if (k == max_sub) {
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
        }
        prev_x = x;
        prev_ax = ax;
        for (std::size_t i = 0; i < dim; ++i) {
            double d = diag[i] - theta;
            if (std::fabs(d) < 1e-8) d = d < 0 ? -1e-8 : 1e-8;
            v[i] = r[i] / d;
        }
        if (orthonormalise(v, V) <= 1e-10) {
            // The correction adds nothing new: widen with a random direction.
            fill_random(v, rng);
            if (orthonormalise(v, V) <= 1e-10) return theta;
        }
    }
    throw std::runtime_error("lowest eigenvalue did not converge");
}

template double davidson_lowest<double>(std::size_t, const std::function<void(const double*, double*)>&,
                                        const std::vector<double>&, double);
template double davidson_lowest<Complex>(std::size_t, const std::function<void(const Complex*, Complex*)>&,
                                         const std::vector<double>&, double);

}  // namespace tesvar::core::detspace::internal

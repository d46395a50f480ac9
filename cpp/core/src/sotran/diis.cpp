/*
 * Speeds up an iteration by mixing its recent vectors. Diis::extrapolate records each new vector
 * with its error, diis_weights finds weights that sum to one and make the combined error small,
 * and combine applies them to the stored vectors. The weights solve a small linear system in
 * solve_dense; when that is singular, the new vector is returned unmixed.
 */
#include "tesvar/core/sotran/sotran.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace tesvar::core::sotran {

// Gaussian elimination with partial pivoting on a row-major matrix. Both arguments are
// overwritten: on success b holds the solution, on false they may be left partly reduced.
bool solve_dense(std::vector<double>& a, std::vector<double>& b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t piv = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i * n + k]) > std::fabs(a[piv * n + k])) piv = i;
        if (a[piv * n + k] == 0.0) return false;
        if (piv != k) {
            for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[piv * n + j]);
            std::swap(b[k], b[piv]);
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] / a[k * n + k];
            if (f == 0.0) continue;
            for (std::size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
            b[i] -= f * b[k];
        }
    }
    // Back substitution runs from the last row up, so b[j] for j > k already holds solved values.
    for (std::size_t k = n; k-- > 0;) {
        double s = b[k];
        for (std::size_t j = k + 1; j < n; ++j) s -= a[k * n + j] * b[j];
        b[k] = s / a[k * n + k];
    }
    return true;
}

std::optional<std::vector<double>> diis_weights(const std::vector<std::vector<double>>& errors) {
    const std::size_t m = errors.size();
    for (const auto& e : errors) {
        if (e.size() != errors.front().size())
            throw std::invalid_argument("DIIS error vectors differ in length");
    }
    // The extra row and column carry the sum constraint. For the one-element errors {1} and {-1}
    // the solution is 0.5 and 0.5, which cancels the error. With no errors the matrix is a single
    // zero and the result is nullopt.
    const std::size_t n = m + 1;
    std::vector<double> a(n * n, 0.0), rhs(n, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            double dot = 0.0;
            for (std::size_t k = 0; k < errors[i].size(); ++k) dot += errors[i][k] * errors[j][k];
            a[i * n + j] = dot;
        }
        a[i * n + m] = -1.0;
        a[m * n + i] = -1.0;
    }
    rhs[m] = -1.0;
    if (!solve_dense(a, rhs, n)) return std::nullopt;
    rhs.pop_back();  // the constraint's multiplier
    return rhs;
}

std::vector<double> combine(const std::vector<std::vector<double>>& vectors,
                            const std::vector<double>& weights) {
    if (vectors.size() != weights.size())
        throw std::invalid_argument("one weight per vector is needed");
    std::vector<double> out(vectors.empty() ? 0 : vectors.front().size(), 0.0);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (vectors[i].size() != out.size())
            throw std::invalid_argument("DIIS amplitude vectors differ in length");
        for (std::size_t k = 0; k < out.size(); ++k) out[k] += weights[i] * vectors[i][k];
    }
    return out;
}

std::vector<double> Diis::extrapolate(const std::vector<double>& t_new,
                                      const std::vector<double>& err) {
    t_hist_.push_back(t_new);
    e_hist_.push_back(err);
    // Both histories drop their oldest entry together, so weight i from the errors still belongs
    // to vector i.
    if (t_hist_.size() > max_vec_) {
        t_hist_.erase(t_hist_.begin());
        e_hist_.erase(e_hist_.begin());
    }
    if (t_hist_.size() < start_) return t_new;
    const auto c = diis_weights(e_hist_);
    if (!c) return t_new;
    return combine(t_hist_, *c);
}

}  // namespace tesvar::core::sotran

#include "tesvar/core/sotran/solve.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace tesvar::core::sotran {

namespace {

// Images of the reference below this magnitude count as zero.
constexpr double kImageCut = 1e-12;
// Denominators below this magnitude are replaced by kFallbackDenominator.
constexpr double kSmallDenominator = 1e-6;
constexpr double kFallbackDenominator = -1.0;

double energy_at(const std::vector<double>& eps, std::int64_t i) {
    const auto n = static_cast<std::int64_t>(eps.size());
    if (i < -n || i >= n) {
        throw std::out_of_range("spin-orbital " + std::to_string(i) + " has no orbital energy");
    }
    return eps[static_cast<std::size_t>(i < 0 ? i + n : i)];
}

// Ubar H U |ref>: the ansatz applied last factor first, H, then the inverse
// factors first to last.
std::vector<Complex> transformed_reference(const SparseColumns& H,
                                           const std::vector<Factor>& factors,
                                           const std::vector<double>& amps, bool unitary,
                                           std::vector<Complex>& w, std::vector<Complex>& w2) {
    std::vector<Complex> psi(H.dim, Complex(0.0, 0.0));
    psi[0] = 1.0;
    for (std::size_t k = factors.size(); k-- > 0;) factors[k].apply(amps[k], unitary, psi, w, w2);
    std::vector<Complex> chi = multiply(H, psi);
    for (std::size_t k = 0; k < factors.size(); ++k) factors[k].apply(-amps[k], unitary, chi, w, w2);
    return chi;
}

}  // namespace

double orbital_denominator(const Excitation& e, const std::vector<double>& eps) {
    double occ_sum = 0.0, vir_sum = 0.0;
    for (std::int64_t i : e.occ) occ_sum += energy_at(eps, i);
    for (std::int64_t a : e.vir) vir_sum += energy_at(eps, a);
    const double delta = occ_sum - vir_sum;
    return std::fabs(delta) < kSmallDenominator ? kFallbackDenominator : delta;
}

Generators screen_pool(GeneratorPool& pool, const SectorBasis& basis,
                       const std::vector<double>& eps, bool unitary, Interrupt interrupt) {
    Generators out;
    std::set<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> kept;
    while (std::optional<Excitation> e = pool.next()) {
        if (unitary && kept.count({e->vir, e->occ})) continue;
        const detspace::Operator gen = pool.generator();
        // The image of the reference (column 0 of the matrix) decides first,
        // so a generator that is dropped never has its matrix built.
        std::size_t row = 0;
        Complex image = 0.0;
        bool moves = false;
        for (const auto& [det, amp] : gen.apply({{basis.det(0), Complex(1.0, 0.0)}})) {
            const auto i = basis.index_of(det);
            if (!i || !(std::abs(amp) > kImageCut)) continue;
            if (!moves || *i < row) {
                row = *i;
                image = amp;
                moves = true;
            }
        }
        if (!moves) continue;
        const SparseColumns m = sector_matrix(gen, basis, interrupt);
        const double delta = orbital_denominator(*e, eps);
        out.factors.emplace_back(m);
        out.deltas.push_back(delta);
        out.rows.push_back(row);
        // The generator sends the reference to s|row> with |s| = 1; the
        // residual is read along s|row>, or updates with s = -1 walk uphill.
        out.phases.push_back(image / std::abs(image));
        kept.insert({std::move(e->occ), std::move(e->vir)});
    }
    return out;
}

Complex reference_element(const SparseColumns& m) {
    for (std::size_t k = m.col_start[0]; k < m.col_start[1]; ++k) {
        if (m.row[k] == 0) return m.value[k];
    }
    return 0.0;
}

SolveResult solve_residuals(const SparseColumns& H, const Generators& gens,
                            const SolveOptions& options, Interrupt interrupt) {
    SolveResult res;
    if (gens.empty()) {
        res.energy = reference_element(H).real();
        res.converged = true;
        return res;
    }
    const std::size_t n = gens.size();
    Diis diis(8, 2);
    std::vector<double> amps(n, 0.0), r(n), step(n), t_new(n);
    std::vector<Complex> w(H.dim, Complex(0.0, 0.0)), w2(H.dim, Complex(0.0, 0.0));
    double rnorm = std::numeric_limits<double>::infinity();
    long long it = 0;
    bool converged = false;
    for (long long k = 1; k <= options.max_iter; ++k) {
        it = k;
        interrupt.check_now();
        const std::vector<Complex> chi =
            transformed_reference(H, gens.factors, amps, options.unitary, w, w2);
        double sq = 0.0;
        for (std::size_t g = 0; g < n; ++g) {
            r[g] = (std::conj(gens.phases[g]) * chi[gens.rows[g]]).real();
            sq += r[g] * r[g];
        }
        rnorm = std::sqrt(sq);
        if (rnorm < options.res_tol) {
            converged = true;
            break;
        }
        // Quasi-Newton step with the orbital-energy denominators, then DIIS
        // with the step as the error vector.
        for (std::size_t g = 0; g < n; ++g) {
            step[g] = r[g] / gens.deltas[g];
            t_new[g] = amps[g] + step[g];
        }
        amps = diis.extrapolate(t_new, step);
    }
    res.energy = transformed_reference(H, gens.factors, amps, options.unitary, w, w2)[0].real();
    res.iterations = it;
    res.residual = rnorm;
    res.converged = converged;
    res.amplitudes = std::move(amps);
    return res;
}

}  // namespace tesvar::core::sotran

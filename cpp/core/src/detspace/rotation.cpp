/*
 * Computes the energy of a state obtained by applying exp(theta*A) to one reference determinant,
 * as a function of theta. The constructor does everything that does not depend on theta: it finds
 * the determinants A can reach and stores A and h as sparse entries between them. Each energy
 * evaluation then builds the state from the entries of A and contracts it with those of h.
 * Positions in dets_ serve as row and column numbers throughout.
 */
#include "tesvar/core/detspace/detspace.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace tesvar::core::detspace {

RotationEnergy::RotationEnergy(const TermList& h, const TermList& generator,
                               const std::vector<std::int64_t>& occupied, int n_modes,
                               std::size_t max_states) {
    const Operator hop(h, n_modes);
    const Operator aop(generator, n_modes);
    Bits ref = 0;
    for (const std::int64_t p : occupied) {
        if (p < 0 || p >= n_modes)
            throw std::invalid_argument("occupied spin-orbital " + std::to_string(p) + " is outside 0.." +
                                        std::to_string(n_modes - 1));
        const Bits bit = Bits{1} << p;
        if (ref & bit) throw std::invalid_argument("occupied spin-orbital " + std::to_string(p) + " is repeated");
        ref |= bit;
    }

    // Determinants reached from the reference by repeated action of A, in
    // breadth-first order; A restricted to them is exact because the set is
    // closed under A.
    std::unordered_map<Bits, std::uint32_t> index;
    // The reference must take position 0: state() starts from psi[0] = 1.
    dets_.push_back(ref);
    index.emplace(ref, 0);
    for (std::size_t i = 0; i < dets_.size(); ++i) {
        // Copied, because the push_back below may reallocate dets_ while this loop still walks it.
        const Bits x = dets_[i];
        for (const auto& t : aop.terms()) {
            if (!t.matches(x)) continue;
            const Bits y = x ^ t.flip;
            auto it = index.find(y);
            if (it == index.end()) {
                if (dets_.size() >= max_states)
                    throw std::length_error("the generator reaches more than " + std::to_string(max_states) +
                                            " determinants");
                it = index.emplace(y, static_cast<std::uint32_t>(dets_.size())).first;
                dets_.push_back(y);
            }
            // Terms that join the same pair of determinants stay separate entries; the products
            // add them up. The column sums below therefore bound the 1-norm of A from above, which
            // can only add steps.
            gen_.push_back(Entry{it->second, static_cast<std::uint32_t>(i), t.coef * t.sign_at(x)});
        }
    }
    std::vector<double> colsum(dets_.size(), 0.0);
    for (const Entry& e : gen_) colsum[e.col] += std::abs(e.val);
    for (double c : colsum) gen_norm1_ = std::max(gen_norm1_, c);

    // H between reached determinants; what it sends elsewhere meets no
    // amplitude of the state.
    for (std::size_t i = 0; i < dets_.size(); ++i) {
        const Bits x = dets_[i];
        for (const auto& t : hop.terms()) {
            if (!t.matches(x)) continue;
            auto it = index.find(x ^ t.flip);
            if (it == index.end()) continue;
            ham_.push_back(Entry{it->second, static_cast<std::uint32_t>(i), t.coef * t.sign_at(x)});
        }
    }
}

std::vector<Complex> RotationEnergy::state(double theta) const {
    const std::size_t n = dets_.size();
    std::vector<Complex> psi(n, Complex(0.0, 0.0)), term(n), next(n);
    psi[0] = 1.0;
    // exp(theta*A) as s steps of a Taylor series, each step of norm <= 1/2 so
    // the series converges fast and without cancellation.
    const double size = std::fabs(theta) * gen_norm1_;
    if (size == 0.0) return psi;
    // For example, size 1.3 gives ceil(2.6) = 3 steps of norm about 0.43 each.
    const long steps = std::max(1L, static_cast<long>(std::ceil(size / 0.5)));
    const double h = theta / static_cast<double>(steps);
    for (long s = 0; s < steps; ++s) {
        term = psi;
        for (int m = 1; m < 60; ++m) {
            std::fill(next.begin(), next.end(), Complex(0.0, 0.0));
            for (const Entry& e : gen_) next[e.row] += e.val * term[e.col];
            double tn = 0.0, pn = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                // Turns the previous term into (h*A)^m psi / m!, so no factorial or matrix power
                // is formed.
                term[i] = next[i] * (h / m);
                psi[i] += term[i];
                tn = std::max(tn, std::abs(term[i]));
                pn = std::max(pn, std::abs(psi[i]));
            }
            if (tn <= 1e-18 * pn) break;
        }
    }
    return psi;
}

// Nothing divides by the norm of psi, so this is an expectation value only if A is anti-Hermitian,
// which keeps the norm at 1. For Hermitian h the dropped imaginary part is rounding.
double RotationEnergy::energy(double theta) const {
    const std::vector<Complex> psi = state(theta);
    Complex e(0.0, 0.0);
    for (const Entry& x : ham_) e += std::conj(psi[x.row]) * x.val * psi[x.col];
    return e.real();
}

}  // namespace tesvar::core::detspace

// One Majorana monomial back to number-conserving ladder terms.
#include <utility>

#include "tesvar/core/bralen.hpp"

namespace tesvar::core::bralen {

namespace {

using C = std::complex<double>;
const C kI(0.0, 1.0);

// Per spin-orbital factor of a monomial, in ascending spin-orbital order.
struct Factor {
    int p;
    bool pair;      // gamma_2p gamma_2p+1
    bool odd_mode;  // single gamma_2p+1 (else single gamma_2p); unused for pairs
};

// Position of a ladder operator in canonical order: creators first, then
// annihilators, each block by descending index.
bool before(const Ladder& x, const Ladder& y) {
    if (x.action != y.action) return x.action == 1;
    return x.index > y.index;
}

// Sorts seq into canonical order; returns the parity of the inversions. The
// only same-orbital pair in seq is a number operator, already in order, so
// every swap is between operators that anticommute exactly.
int canonicalize(Term& seq) {
    int parity = 0;
    for (std::size_t i = 1; i < seq.size(); ++i) {
        for (std::size_t j = i; j > 0 && before(seq[j], seq[j - 1]); --j) {
            std::swap(seq[j], seq[j - 1]);
            parity ^= 1;
        }
    }
    return parity;
}

}  // namespace

void number_conserving_terms(const Mask128& m, C coeff,
                             const std::function<void(const Term&, C)>& emit) {
    std::vector<Factor> factors;
    int singles = 0;
    for (int p = 0; p < kSpinOrbitals; ++p) {
        const bool even = has_mode(m, 2 * p);
        const bool odd = has_mode(m, 2 * p + 1);
        if (even && odd) {
            factors.push_back({p, true, false});
        } else if (even || odd) {
            factors.push_back({p, false, odd});
            ++singles;
        }
    }
    if (singles % 2 != 0) return;  // an odd monomial has no number-conserving part
    const int want_creators = singles / 2;

    // Depth-first over the factors: choice 0 keeps the identity part of a pair
    // or takes the creator of a single, choice 1 the number operator or the
    // annihilator.
    Term seq;
    std::vector<int> choice(factors.size(), 0);
    std::function<void(std::size_t, int, int, C)> walk = [&](std::size_t k, int cr, int an, C w) {
        if (cr > want_creators || an > want_creators) return;
        if (k == factors.size()) {
            Term term;
            for (std::size_t f = 0; f < factors.size(); ++f) {
                const Factor& fa = factors[f];
                if (fa.pair) {
                    if (choice[f] == 1) {
                        term.push_back({fa.p, 1});
                        term.push_back({fa.p, 0});
                    }
                } else {
                    term.push_back({fa.p, choice[f] == 0 ? 1 : 0});
                }
            }
            const int parity = canonicalize(term);
            emit(term, parity ? -w : w);
            return;
        }
        const Factor& fa = factors[k];
        if (fa.pair) {
            // gamma_2p gamma_2p+1 = i - 2i n_p
            choice[k] = 0;
            walk(k + 1, cr, an, w * kI);
            choice[k] = 1;
            walk(k + 1, cr, an, w * C(0.0, -2.0));
        } else {
            // gamma_2p = a^dagger + a; gamma_2p+1 = i a^dagger - i a
            choice[k] = 0;
            walk(k + 1, cr + 1, an, fa.odd_mode ? w * kI : w);
            choice[k] = 1;
            walk(k + 1, cr, an + 1, fa.odd_mode ? w * C(0.0, -1.0) : w);
        }
    };
    walk(0, 0, 0, coeff);
}

void TermAccumulator::add_monomial(const Mask128& m, C coeff) {
    number_conserving_terms(m, coeff, [this](const Term& t, C v) {
        if (C* cur = acc_.find(t))
            *cur += v;
        else
            acc_.set(t, v);
    });
}

std::vector<std::pair<Term, C>> TermAccumulator::terms_above(double tol) const {
    std::vector<std::pair<Term, C>> out;
    acc_.for_each([&](const Term& t, const C& v) {
        if (std::abs(v) > tol) out.emplace_back(t, v);
    });
    return out;
}

}  // namespace tesvar::core::bralen

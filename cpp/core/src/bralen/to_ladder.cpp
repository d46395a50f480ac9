// One Majorana monomial back to number-conserving ladder terms.
#include <stdexcept>

#include "tesvar/core/bralen.hpp"

namespace tesvar::core::bralen {

namespace {

using C = std::complex<double>;

unsigned count(std::uint64_t x) { return popcount64(x); }

// Parity of reordering the product (spin-orbitals ascending; a number
// operator as a^dagger_p a_p) into canonical normal order. Two operators on
// p < q are out of order unless they are a creator on p and an annihilator
// on q; a number operator's own pair is already in order. So the count is
// all pairs on distinct orbitals less the (creator below annihilator) pairs.
int reorder_parity(std::uint64_t cre, std::uint64_t ann) {
    const unsigned n = count(cre) + count(ann);
    const unsigned same = count(cre & ann);
    unsigned in_order = 0;
    for (std::uint64_t a = ann; a != 0; a &= a - 1) {
        const int q = __builtin_ctzll(a);
        in_order += count(cre & ((1ULL << q) - 1));
    }
    const unsigned long long pairs = static_cast<unsigned long long>(n) * (n - 1) / 2;
    return static_cast<int>((pairs - same - in_order) & 1ULL);
}

}  // namespace

std::size_t PackedTermHash::operator()(const PackedTerm& t) const noexcept {
    std::uint64_t h = t.cre * 0x9E3779B97F4A7C15ULL;
    h ^= t.ann + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

Term unpack_term(const PackedTerm& t) {
    Term out;
    for (int p = kSpinOrbitals - 1; p >= 0; --p)
        if ((t.cre >> p) & 1ULL) out.push_back({p, 1});
    for (int p = kSpinOrbitals - 1; p >= 0; --p)
        if ((t.ann >> p) & 1ULL) out.push_back({p, 0});
    return out;
}

void number_conserving_terms(const Mask128& m, C coeff,
                             const std::function<void(const PackedTerm&, C)>& emit) {
    std::vector<int> pairs;
    std::vector<int> singles;
    std::vector<bool> odd_mode;
    for (int p = 0; p < kSpinOrbitals; ++p) {
        const bool even = has_mode(m, 2 * p);
        const bool odd = has_mode(m, 2 * p + 1);
        if (even && odd) {
            pairs.push_back(p);
        } else if (even || odd) {
            singles.push_back(p);
            odd_mode.push_back(odd);
        }
    }
    const std::size_t s = singles.size();
    if (s % 2 != 0) return;  // an odd monomial has no number-conserving part
    if (pairs.size() > 40 || s > 60)
        throw std::length_error("Majorana monomial too large to convert to ladder terms");

    // i^k for the identity parts of k pairs; each number operator chosen
    // instead of an identity part multiplies by -2i / i = -2.
    C base = coeff;
    for (std::size_t k = 0; k < pairs.size(); ++k) base *= C(0.0, 1.0);

    // Creators among the singles: every subset of size s/2, in increasing
    // order of the subset word (Gosper's next-combination step).
    std::vector<std::pair<std::uint64_t, C>> single_choices;  // creator subset, weight
    const std::size_t half = s / 2;
    std::uint64_t sub = half == 0 ? 0 : ((1ULL << half) - 1);
    const std::uint64_t limit = s == 0 ? 1 : (1ULL << s);
    while (sub < limit) {
        C w(1.0, 0.0);
        for (std::size_t j = 0; j < s; ++j) {
            const bool cre = (sub >> j) & 1ULL;
            // gamma_2p: 1 for either; gamma_2p+1: i for the creator, -i for the annihilator.
            if (odd_mode[j]) w *= cre ? C(0.0, 1.0) : C(0.0, -1.0);
        }
        single_choices.emplace_back(sub, w);
        if (half == 0) break;
        const std::uint64_t low = sub & (~sub + 1);
        const std::uint64_t ripple = sub + low;
        sub = ripple | (((ripple ^ sub) >> 2) / low);
    }

    const std::uint64_t n_pair_sets = 1ULL << pairs.size();
    for (std::uint64_t ps = 0; ps < n_pair_sets; ++ps) {
        std::uint64_t num = 0;
        C wp = base;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            if ((ps >> k) & 1ULL) {
                num |= 1ULL << pairs[k];
                wp *= -2.0;
            }
        }
        for (const auto& [cre_sub, ws] : single_choices) {
            std::uint64_t cre = num, ann = num;
            for (std::size_t j = 0; j < s; ++j) {
                if ((cre_sub >> j) & 1ULL)
                    cre |= 1ULL << singles[j];
                else
                    ann |= 1ULL << singles[j];
            }
            const C v = wp * ws;
            emit(PackedTerm{cre, ann}, reorder_parity(cre, ann) ? -v : v);
        }
    }
}

void TermAccumulator::add_monomial(const Mask128& m, C coeff) {
    number_conserving_terms(m, coeff, [this](const PackedTerm& t, C v) {
        auto [it, fresh] = index_.try_emplace(t, entries_.size());
        if (fresh)
            entries_.emplace_back(t, v);
        else
            entries_[it->second].second += v;
    });
}

std::vector<std::pair<PackedTerm, C>> TermAccumulator::terms_above(double tol) const {
    std::vector<std::pair<PackedTerm, C>> out;
    for (const auto& e : entries_)
        if (std::abs(e.second) > tol) out.push_back(e);
    return out;
}

}  // namespace tesvar::core::bralen

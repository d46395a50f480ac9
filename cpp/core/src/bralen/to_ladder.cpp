// One Majorana monomial back to number-conserving ladder terms.
#include <stdexcept>

#include "tesvar/core/bralen/bralen.hpp"

namespace tesvar::core::bralen {

namespace {

using C = std::complex<double>;

unsigned count(std::uint64_t x) { return popcount64(x); }

}  // namespace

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

std::size_t PackedTermHash::operator()(const PackedTerm& t) const noexcept {
    std::uint64_t h = t.cre * 0x9E3779B97F4A7C15ULL;
    h ^= t.ann + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

namespace {

// Spin-orbitals whose two modes are both set (pairs) or just one (singles),
// as bit sets over spin-orbitals, from one 64-bit word of modes.
void split_word(std::uint64_t word, int base, std::uint64_t& pairs, std::uint64_t& singles,
                std::uint64_t& odd) {
    std::uint64_t even_bits = 0, odd_bits = 0;
    for (int k = 0; k < 32; ++k) {
        even_bits |= ((word >> (2 * k)) & 1ULL) << k;
        odd_bits |= ((word >> (2 * k + 1)) & 1ULL) << k;
    }
    pairs |= (even_bits & odd_bits) << base;
    singles |= (even_bits ^ odd_bits) << base;
    odd |= (odd_bits & ~even_bits) << base;
}

template <typename Emit>
void for_each_term(const Mask128& m, C coeff, Emit&& emit) {
    std::uint64_t pair_set = 0, single_set = 0, odd_set = 0;
    split_word(m.lo, 0, pair_set, single_set, odd_set);
    split_word(m.hi, 32, pair_set, single_set, odd_set);
    const unsigned n_pairs = count(pair_set);
    const unsigned s = count(single_set);
    if (s % 2 != 0) return;  // an odd monomial has no number-conserving part
    if (n_pairs > 40 || s > 60)
        throw std::length_error("Majorana monomial too large to convert to ladder terms");

    int singles[64];
    bool odd_mode[64];
    int pairs[64];
    {
        unsigned j = 0;
        for (std::uint64_t x = single_set; x != 0; x &= x - 1, ++j) {
            singles[j] = __builtin_ctzll(x);
            odd_mode[j] = (odd_set >> singles[j]) & 1ULL;
        }
        j = 0;
        for (std::uint64_t x = pair_set; x != 0; x &= x - 1, ++j) pairs[j] = __builtin_ctzll(x);
    }

    // i^k for the identity parts of k pairs; each number operator chosen
    // instead of an identity part multiplies by -2i / i = -2.
    C base = coeff;
    for (unsigned k = 0; k < n_pairs; ++k) base *= C(0.0, 1.0);

    const std::uint64_t n_pair_sets = 1ULL << n_pairs;
    for (std::uint64_t ps = 0; ps < n_pair_sets; ++ps) {
        std::uint64_t num = 0;
        C wp = base;
        for (unsigned k = 0; k < n_pairs; ++k) {
            if ((ps >> k) & 1ULL) {
                num |= 1ULL << pairs[k];
                wp *= -2.0;
            }
        }
        // Creators among the singles: every subset of size s/2, in increasing
        // order of the subset word (Gosper's next-combination step).
        const unsigned half = s / 2;
        std::uint64_t sub = half == 0 ? 0 : ((1ULL << half) - 1);
        const std::uint64_t limit = s == 0 ? 1 : (1ULL << s);
        while (sub < limit) {
            std::uint64_t cre = num, ann = num;
            C w = wp;
            for (unsigned j = 0; j < s; ++j) {
                const bool is_cre = (sub >> j) & 1ULL;
                (is_cre ? cre : ann) |= 1ULL << singles[j];
                // gamma_2p: 1 for either; gamma_2p+1: i for the creator, -i for the annihilator.
                if (odd_mode[j]) w *= is_cre ? C(0.0, 1.0) : C(0.0, -1.0);
            }
            emit(PackedTerm{cre, ann}, reorder_parity(cre, ann) ? -w : w);
            if (half == 0) break;
            const std::uint64_t low = sub & (~sub + 1);
            const std::uint64_t ripple = sub + low;
            sub = ripple | (((ripple ^ sub) >> 2) / low);
        }
    }
}

}  // namespace

void TermAccumulator::add_monomial(const Mask128& m, C coeff) {
    for_each_term(m, coeff, [this](const PackedTerm& t, C v) {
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

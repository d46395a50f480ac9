#include "tesvar/core/majorana/majorana.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace tesvar::core::majorana {

namespace {

constexpr double kTermCut = 1e-14;  // per finished term of an expansion
constexpr double kSumCut = 1e-12;   // per summed operator

// Python's 0 + x: a fresh entry starts from the integer zero.
inline Complex fresh(Complex x) { return Complex(0.0, 0.0) + x; }

template <typename K, typename H>
void accumulate(OrderedMap<K, Complex, H>& out, const K& key, Complex val) {
    if (Complex* cur = out.find(key)) {
        *cur = *cur + val;
    } else {
        out.set(key, fresh(val));
    }
}

// Coefficients of a ladder operator's two modes: 0.5 on mode 2p, then -0.5i for
// a creator or +0.5i for an annihilator on mode 2p + 1.
inline Complex even_coeff() { return {0.5, 0.0}; }
inline Complex odd_coeff(int action) { return {0.0, action == 1 ? -0.5 : 0.5}; }

// Distinct spin-orbitals of a term, ascending.
std::vector<std::int64_t> spin_orbitals(const Term& term) {
    std::vector<std::int64_t> out;
    out.reserve(term.size());
    for (const Ladder& l : term) out.push_back(l.index);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::size_t local_index(const std::vector<std::int64_t>& sorbs, std::int64_t p) {
    return static_cast<std::size_t>(std::lower_bound(sorbs.begin(), sorbs.end(), p) - sorbs.begin());
}

// Parity of the modes of m above `mode`, as a sign.
inline int sign_before(std::uint64_t m, std::uint64_t mode) {
    return mode == 63 ? 1 : ((__builtin_popcountll(m >> (mode + 1)) & 1) ? -1 : 1);
}

// A term on more spin-orbitals than local modes fit in one word would expand
// into more than 2^32 monomials; it is refused before any work.
void check_width(const std::vector<std::int64_t>& sorbs) {
    if (sorbs.size() > 32) {
        throw std::length_error("a term on more than 32 distinct spin-orbitals is too long to expand");
    }
    if (!sorbs.empty() && (sorbs.front() < 0 || static_cast<std::uint64_t>(sorbs.back()) >= kModeLimit / 2)) {
        throw std::invalid_argument("spin-orbital index out of range");
    }
}

// Running product of a term's ladder operators on local modes: spin-orbital
// sorbs[k] owns local modes 2k and 2k + 1. Relabelling keeps the mode order, so
// signs and insertion order are those of the full-space product. Nothing is cut
// inside the term; entries that cancel stay in place with value zero.
std::vector<std::pair<std::uint64_t, Complex>> local_product(const Term& term, const std::vector<std::int64_t>& sorbs,
                                                 Complex coeff) {
    std::vector<std::pair<std::uint64_t, Complex>> cur{{0, coeff}}, next;
    std::vector<char> seen(sorbs.size(), 0);
    std::unordered_map<std::uint64_t, std::size_t> index;
    for (const Ladder& l : term) {
        const std::size_t k = local_index(sorbs, l.index);
        const std::uint64_t modes[2] = {2 * k, 2 * k + 1};
        const Complex coeffs[2] = {even_coeff(), odd_coeff(l.action)};
        next.clear();
        next.reserve(2 * cur.size());
        // A spin-orbital met for the first time cannot make two products meet.
        const bool may_meet = seen[k] != 0;
        if (may_meet) index.clear();
        for (int j = 0; j < 2; ++j) {
            const std::uint64_t s = std::uint64_t{1} << modes[j];
            for (const auto& [m, c] : cur) {
                const Complex val = cmul(cmul(Complex(sign_before(m, modes[j]), 0.0), c), coeffs[j]);
                const std::uint64_t r = m ^ s;
                if (may_meet) {
                    auto [it, inserted] = index.emplace(r, next.size());
                    if (!inserted) {
                        next[it->second].second = next[it->second].second + val;
                        continue;
                    }
                }
                next.emplace_back(r, fresh(val));
            }
        }
        seen[k] = 1;
        cur.swap(next);
    }
    return cur;
}

Mask to_global(std::uint64_t local, const std::vector<std::int64_t>& sorbs) {
    Mask g;
    for (std::uint64_t x = local; x != 0; x &= x - 1) {
        const auto k = static_cast<std::uint64_t>(__builtin_ctzll(x));
        g.flip(2 * static_cast<std::uint64_t>(sorbs[k / 2]) + (k & 1u));
    }
    return g;
}

// i^k for k mod 4, exactly.
Complex i_power(int k) {
    switch (((k % 4) + 4) % 4) {
        case 0: return {1.0, 0.0};
        case 1: return {0.0, 1.0};
        case 2: return {-1.0, 0.0};
        default: return {0.0, -1.0};
    }
}

// Pair value of an external spin-orbital: -i when filled, +i when empty.
Complex pair_value(bool filled) { return filled ? Complex(-0.0, -1.0) : Complex(0.0, 1.0); }

std::int64_t clamp_window(__int128 v) {
    // Modes stay below kModeLimit, so clamping far outside keeps every comparison.
    const __int128 lim = __int128{1} << 62;
    return static_cast<std::int64_t>(std::max(-lim, std::min(lim, v)));
}

}  // namespace

std::pair<std::pair<Mask, Complex>, std::pair<Mask, Complex>> gamma_for_mode(std::int64_t p, int action) {
    if (p < 0) throw std::invalid_argument("negative spin-orbital index");
    const auto q = static_cast<std::uint64_t>(p);
    if (q >= kModeLimit / 2) throw std::overflow_error("Majorana mode number too large");
    Mask even, odd;
    even.flip(2 * q);
    odd.flip(2 * q + 1);
    return {{even, even_coeff()}, {odd, odd_coeff(action)}};
}

MajTerms cut(const MajOp& op, double tol) {
    MajTerms out;
    out.reserve(op.size());
    op.for_each([&](const Mask& m, const Complex& c) {
        if (std::abs(c) > tol) out.emplace_back(m, c);
    });
    return out;
}

MajTerms expand_term(const Term& term, Complex coeff) {
    const std::vector<std::int64_t> sorbs = spin_orbitals(term);
    check_width(sorbs);
    MajTerms out;
    for (const auto& [m, c] : local_product(term, sorbs, coeff))
        if (std::abs(c) > kTermCut) out.emplace_back(to_global(m, sorbs), c);
    return out;
}

MajTerms expand(const FermionTerms& op) {
    MajOp out;
    for (const auto& [term, coeff] : op)
        for (const auto& [m, c] : expand_term(term, coeff)) accumulate(out, m, c);
    return cut(out, kSumCut);
}

Windows::Windows(std::int64_t n_core, std::int64_t n_act)
    : core_hi(clamp_window(__int128{4} * n_core)),
      act_hi(clamp_window(__int128{4} * (__int128{n_core} + n_act))) {}

bool project(const Mask& mask, const Windows& w, const IsOccupied& occupied, Mask& active, Complex& factor) {
    const std::vector<std::uint64_t> modes = mask.modes();
    factor = Complex(1.0, 0.0);
    // Core group, then virtual group: each spin-orbital must hold both its modes.
    auto pairs_complete = [&](auto in_group) {
        std::int64_t prev = -1;
        int count = 0;
        for (std::uint64_t m : modes) {
            const auto mi = static_cast<std::int64_t>(m);
            if (!in_group(mi)) continue;
            const std::int64_t so = mi / 2;
            if (so == prev) {
                ++count;
                continue;
            }
            if (prev >= 0) {
                if (count != 2) return false;
                factor = cmul(factor, pair_value(occupied(prev)));
            }
            prev = so;
            count = 1;
        }
        if (prev >= 0) {
            if (count != 2) return false;
            factor = cmul(factor, pair_value(occupied(prev)));
        }
        return true;
    };
    if (!pairs_complete([&](std::int64_t m) { return m < w.core_hi; })) return false;
    if (!pairs_complete([&](std::int64_t m) { return m >= w.act_hi; })) return false;
    active = Mask();
    for (std::uint64_t m : modes) {
        const auto mi = static_cast<std::int64_t>(m);
        if (mi >= w.core_hi && mi < w.act_hi) active.flip(static_cast<std::uint64_t>(mi - w.core_hi));
    }
    return true;
}

MajTerms downfold(const MajTerms& maj, const Windows& w, const IsOccupied& occupied) {
    MajOp out;
    Mask active;
    Complex factor;
    for (const auto& [m, c] : maj) {
        if (project(m, w, occupied, active, factor)) accumulate(out, active, cmul(c, factor));
    }
    return cut(out, kSumCut);
}

MajTerms downfold_terms(const FermionTerms& op, std::int64_t n_core, std::int64_t n_act, const IsOccupied& occupied) {
    if (n_core < 0 || n_act < 0) throw std::invalid_argument("orbital counts must be non-negative");
    const Windows w(n_core, n_act);
    const std::int64_t act_lo_so = w.core_hi / 2, act_hi_so = w.act_hi / 2;
    constexpr std::uint64_t kEven = 0x5555555555555555ull;

    MajOp out;
    std::vector<std::int64_t> counts;
    std::vector<std::uint64_t> act_base;  // first active mode of each local spin-orbital
    Mask active;
    for (const auto& [term, coeff] : op) {
        const std::vector<std::int64_t> sorbs = spin_orbitals(term);
        counts.assign(sorbs.size(), 0);
        for (const Ladder& l : term) ++counts[local_index(sorbs, l.index)];
        // An external spin-orbital met an odd number of times keeps exactly one
        // of its modes in every monomial: the whole term projects to zero.
        bool vanishes = false;
        for (std::size_t k = 0; k < sorbs.size() && !vanishes; ++k) {
            const bool external = sorbs[k] < act_lo_so || sorbs[k] >= act_hi_so;
            vanishes = external && (counts[k] % 2 != 0);
        }
        check_width(sorbs);
        if (vanishes) continue;

        std::uint64_t ext = 0, filled = 0, empty = 0, act_bits = 0;
        act_base.assign(sorbs.size(), 0);
        for (std::size_t k = 0; k < sorbs.size(); ++k) {
            const std::uint64_t both = std::uint64_t{3} << (2 * k);
            if (sorbs[k] < act_lo_so || sorbs[k] >= act_hi_so) {
                ext |= both;
                (occupied(sorbs[k]) ? filled : empty) |= std::uint64_t{1} << (2 * k);
            } else {
                act_bits |= both;
                act_base[k] = static_cast<std::uint64_t>(2 * (sorbs[k] - act_lo_so));
            }
        }
        for (const auto& [m, c] : local_product(term, sorbs, coeff)) {
            if (!(std::abs(c) > kTermCut)) continue;
            const std::uint64_t e = m & ext;
            const std::uint64_t lo = e & kEven, hi = (e >> 1) & kEven;
            if (lo != hi) continue;
            const int n_filled = __builtin_popcountll(lo & filled);
            const int n_empty = __builtin_popcountll(lo & empty);
            active = Mask();
            for (std::uint64_t x = m & act_bits; x != 0; x &= x - 1) {
                const auto k = static_cast<std::uint64_t>(__builtin_ctzll(x));
                active.flip(act_base[k / 2] + (k & 1u));
            }
            accumulate(out, active, cmul(c, i_power(n_empty - n_filled)));
        }
    }
    return cut(out, kSumCut);
}

ModeOutOfRange::ModeOutOfRange(std::uint64_t m)
    : std::out_of_range("Majorana mode " + std::to_string(m) + " lies outside the active modes"), mode(m) {}

namespace {

// One spin-orbital's factor of a monomial, read in ascending order.
enum class Factor { Even, Odd, Pair };

struct Choice {
    std::int64_t so;
    int action;
};

// Sign of sorting ladder operators on distinct spin-orbitals (a pair a+_p a_p
// stays in that order) into creators descending, then annihilators descending.
int sort_sign(const std::vector<Choice>& ops) {
    auto key = [](const Choice& c) { return std::make_pair(c.action == 1 ? 0 : 1, -c.so); };
    unsigned inversions = 0;
    for (std::size_t i = 0; i < ops.size(); ++i)
        for (std::size_t j = i + 1; j < ops.size(); ++j)
            if (key(ops[j]) < key(ops[i])) ++inversions;
    return (inversions & 1u) ? -1 : 1;
}

}  // namespace

FermionMap to_fermion(const MajTerms& active, std::int64_t n_act) {
    const std::uint64_t limit = n_act > 0 ? 4 * static_cast<std::uint64_t>(n_act) : 0;
    FermionMap acc;
    std::vector<std::pair<std::int64_t, Factor>> factors;
    std::vector<std::size_t> singles, pairs;
    std::vector<Choice> ops;
    Term term;
    for (const auto& [mask, c] : active) {
        factors.clear();
        mask.for_each_mode([&](std::uint64_t m) {
            if (m >= limit) throw ModeOutOfRange(m);
            const auto so = static_cast<std::int64_t>(m / 2);
            if (!factors.empty() && factors.back().first == so) {
                factors.back().second = Factor::Pair;
            } else {
                factors.emplace_back(so, (m & 1u) ? Factor::Odd : Factor::Even);
            }
        });
        singles.clear();
        pairs.clear();
        for (std::size_t f = 0; f < factors.size(); ++f)
            (factors[f].second == Factor::Pair ? pairs : singles).push_back(f);
        // Only half the singles as creators can conserve the particle number.
        const std::size_t s = singles.size(), d = pairs.size();
        if (s % 2 != 0) continue;
        if (s > 62 || d > 62) throw std::length_error("Majorana monomial too large to convert");
        const std::uint64_t half = s / 2;
        const std::uint64_t first = (std::uint64_t{1} << half) - 1;
        for (std::uint64_t cre = first;;) {
            for (std::uint64_t pick = 0; pick < (std::uint64_t{1} << d); ++pick) {
                ops.clear();
                Complex coef = c;
                std::size_t si = 0, pi = 0;
                for (const auto& [so, kind] : factors) {
                    if (kind == Factor::Pair) {
                        // gamma(2p) gamma(2p+1) = i - 2i a+_p a_p
                        if ((pick >> pi++) & 1u) {
                            ops.push_back({so, 1});
                            ops.push_back({so, 0});
                            coef *= Complex(0.0, -2.0);
                        } else {
                            coef *= Complex(0.0, 1.0);
                        }
                    } else {
                        const int action = ((cre >> si++) & 1u) ? 1 : 0;
                        ops.push_back({so, action});
                        // gamma(2p) = a+_p + a_p; gamma(2p+1) = i a+_p - i a_p
                        if (kind == Factor::Odd) coef *= Complex(0.0, action == 1 ? 1.0 : -1.0);
                    }
                }
                coef *= static_cast<double>(sort_sign(ops));
                term.clear();
                for (auto it = ops.rbegin(); it != ops.rend(); ++it)
                    if (it->action == 1) term.push_back({it->so, 1});
                for (auto it = ops.rbegin(); it != ops.rend(); ++it)
                    if (it->action == 0) term.push_back({it->so, 0});
                accumulate(acc, term, coef);
            }
            if (half == 0 || half == s) break;
            // Next subset of the same size (Gosper's hack).
            const std::uint64_t low = cre & (~cre + 1);
            const std::uint64_t ripple = cre + low;
            cre = (((ripple ^ cre) >> 2) / low) | ripple;
            if (cre >> s) break;
        }
    }
    FermionMap out;
    acc.for_each([&](const Term& t, const Complex& c) {
        if (std::abs(c) > kSumCut) out.set(t, c);
    });
    return out;
}

FermionMap downfold_to_active(const FermionTerms& op, std::int64_t n_core, std::int64_t n_act,
                              const IsOccupied& occupied) {
    return to_fermion(downfold_terms(op, n_core, n_act, occupied), n_act);
}

}  // namespace tesvar::core::majorana

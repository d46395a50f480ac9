#include "tesvar/core/detspace/detspace.hpp"
#include "detspace_internal.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace tesvar::core::detspace {

namespace {

int parity(Bits x) { return __builtin_popcountll(x) & 1; }

struct MaskKey {
    Bits care, value, flip, sign;
    bool operator==(const MaskKey& o) const {
        return care == o.care && value == o.value && flip == o.flip && sign == o.sign;
    }
};
struct MaskKeyHash {
    std::size_t operator()(const MaskKey& k) const noexcept {
        std::size_t h = k.care * 0x9e3779b97f4a7c15ull;
        h ^= k.value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= k.flip + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= k.sign + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

// Merges terms with equal masks, keeping first-insertion order.
class Merger {
public:
    void add(const CompiledTerm& t) {
        const MaskKey k{t.care, t.value, t.flip, t.sign};
        auto it = index_.find(k);
        if (it == index_.end()) {
            index_.emplace(k, out_.size());
            out_.push_back(t);
        } else {
            out_[it->second].coef += t.coef;
        }
    }
    std::vector<CompiledTerm> take() {
        std::vector<CompiledTerm> kept;
        kept.reserve(out_.size());
        for (const auto& t : out_)
            if (t.coef != Complex(0.0, 0.0)) kept.push_back(t);
        return kept;
    }

private:
    std::unordered_map<MaskKey, std::size_t, MaskKeyHash> index_;
    std::vector<CompiledTerm> out_;
};

Bits reverse_bits(Bits b, int n) {
    Bits r = 0;
    for (int i = 0; i < n; ++i)
        if (b >> i & 1) r |= Bits{1} << (n - 1 - i);
    return r;
}

}  // namespace

std::optional<CompiledTerm> compile_term(const Term& term, const Complex& coef, int n_modes) {
    Bits care = 0, value = 0, flips = 0, sign = 0, occ = 0;
    int odd = 0;
    bool vanishes = false;
    for (auto it = term.rbegin(); it != term.rend(); ++it) {
        if (it->action != 0 && it->action != 1)
            throw std::invalid_argument("action must be 0 or 1, not " + std::to_string(it->action));
        if (it->index < 0 || it->index >= n_modes)
            throw std::invalid_argument("spin-orbital " + std::to_string(it->index) +
                                        " is outside 0.." + std::to_string(n_modes - 1));
        if (vanishes) continue;  // keep validating the rest of the term
        const Bits bit = Bits{1} << it->index;
        if (!(care & bit)) {
            // The first operator to act on a mode fixes what the input must hold there.
            care |= bit;
            if (it->action == 0) {
                value |= bit;
                occ |= bit;
            }
        }
        const bool occupied = (occ & bit) != 0;
        if (occupied == (it->action == 1)) {
            vanishes = true;
            continue;
        }
        const Bits below = bit - 1;
        // Parity of the current string below the mode = parity of the input
        // string (collected in `sign`) times that of the flips made so far.
        sign ^= below;
        odd ^= parity(flips & below);
        occ ^= bit;
        flips ^= bit;
    }
    if (vanishes) return std::nullopt;
    // Inside `care` the input is known, so those sign bits are a constant.
    odd ^= parity(value & sign);
    return CompiledTerm{care, value, flips, sign & ~care, odd ? -coef : coef};
}

Operator::Operator(const TermList& terms, int n_modes) : n_modes_(n_modes) {
    if (n_modes < 0 || n_modes > kMaxModes)
        throw std::invalid_argument("at most " + std::to_string(kMaxModes) +
                                    " spin-orbitals are supported, not " + std::to_string(n_modes));
    Merger m;
    for (const auto& [term, coef] : terms) {
        auto t = compile_term(term, coef, n_modes);
        if (t && t->coef != Complex(0.0, 0.0)) m.add(*t);
    }
    terms_ = m.take();
}

bool Operator::is_real() const {
    for (const auto& t : terms_)
        if (t.coef.imag() != 0.0) return false;
    return true;
}

Operator Operator::hermitian_part() const {
    // The adjoint of a compiled term maps x ^ flip back to x: same care and
    // flip, value ^ flip, and (flip lies inside care) the same sign mask.
    Merger m;
    for (const auto& t : terms_) {
        m.add(CompiledTerm{t.care, t.value, t.flip, t.sign, 0.5 * t.coef});
        m.add(CompiledTerm{t.care, t.value ^ t.flip, t.flip, t.sign, 0.5 * std::conj(t.coef)});
    }
    Operator out;
    out.n_modes_ = n_modes_;
    out.terms_ = m.take();
    return out;
}

Operator Operator::number_conserving() const {
    Operator out;
    out.n_modes_ = n_modes_;
    for (const auto& t : terms_)
        if (__builtin_popcountll(t.flip & t.value) == __builtin_popcountll(t.flip & ~t.value))
            out.terms_.push_back(t);
    return out;
}

Operator Operator::relabeled(const std::vector<int>& to) const {
    if (static_cast<int>(to.size()) != n_modes_)
        throw std::invalid_argument("relabeling needs one target per spin-orbital");
    Merger m;
    for (const auto& t : terms_) {
        // A product with the same masks, mode by mode in ascending order; its
        // own sign tells how it relates to t.
        Term plain, renamed;
        for (Bits c = t.care; c; c &= c - 1) {
            const int p = __builtin_ctzll(c);
            const bool occ = (t.value >> p) & 1;
            std::vector<Ladder> ops;
            if ((t.flip >> p) & 1)
                ops.push_back({p, occ ? 0 : 1});
            else if (occ)
                ops = {{p, 1}, {p, 0}};
            else
                ops = {{p, 0}, {p, 1}};
            for (const Ladder& l : ops) {
                plain.push_back(l);
                renamed.push_back({to[p], l.action});
            }
        }
        const auto base = compile_term(plain, 1.0, n_modes_);
        const auto out = compile_term(renamed, t.coef * base->coef.real(), n_modes_);
        m.add(*out);
    }
    Operator r;
    r.n_modes_ = n_modes_;
    r.terms_ = m.take();
    return r;
}

Operator Operator::scaled(int exponent) const {
    Operator out;
    out.n_modes_ = n_modes_;
    out.terms_.reserve(terms_.size());
    for (const auto& t : terms_) {
        CompiledTerm s = t;
        // Part by part: a power of two is then applied exactly.
        s.coef = Complex(std::ldexp(t.coef.real(), exponent), std::ldexp(t.coef.imag(), exponent));
        if (s.coef != Complex(0.0, 0.0)) out.terms_.push_back(s);
    }
    return out;
}

double Operator::largest_part() const {
    double m = 0.0;
    for (const auto& t : terms_) m = std::max({m, std::fabs(t.coef.real()), std::fabs(t.coef.imag())});
    return m;
}

SparseState Operator::apply(const SparseState& state) const {
    std::unordered_map<Bits, std::size_t> index;
    SparseState out;
    for (const auto& [x, amp] : state) {
        if (n_modes_ < kMaxModes && (x >> n_modes_) != 0)
            throw std::invalid_argument("determinant occupies a spin-orbital beyond the operator's " +
                                        std::to_string(n_modes_));
        if (amp == Complex(0.0, 0.0)) continue;
        for (const auto& t : terms_) {
            if (!t.matches(x)) continue;
            const Bits y = x ^ t.flip;
            const Complex c = t.coef * t.sign_at(x) * amp;
            auto it = index.find(y);
            if (it == index.end()) {
                index.emplace(y, out.size());
                out.emplace_back(y, c);
            } else {
                out[it->second].second += c;
            }
        }
    }
    SparseState kept;
    kept.reserve(out.size());
    for (const auto& e : out)
        if (e.second != Complex(0.0, 0.0)) kept.push_back(e);
    return kept;
}

std::vector<Complex> Operator::apply_fock(const std::vector<Complex>& v) const {
    if (n_modes_ > 30) throw std::invalid_argument("Fock-space vectors are limited to 30 spin-orbitals");
    const std::size_t dim = std::size_t{1} << n_modes_;
    if (v.size() != dim)
        throw std::invalid_argument("vector length " + std::to_string(v.size()) + " is not 2**" +
                                    std::to_string(n_modes_));
    std::vector<Complex> out(dim, Complex(0.0, 0.0));
    for (std::size_t b = 0; b < dim; ++b) {
        if (v[b] == Complex(0.0, 0.0)) continue;
        const Bits x = reverse_bits(b, n_modes_);
        for (const auto& t : terms_) {
            if (!t.matches(x)) continue;
            out[reverse_bits(x ^ t.flip, n_modes_)] += t.coef * t.sign_at(x) * v[b];
        }
    }
    return out;
}

namespace internal {

std::optional<CompiledTerm> multiply(const CompiledTerm& a, const CompiledTerm& b) {
    // b needs x & b.care == b.value and gives y = x ^ b.flip; a then needs
    // y & a.care == a.value. Where both look, y is known from b.
    const Bits common = a.care & b.care;
    if (((b.value ^ b.flip) & common) != (a.value & common)) return std::nullopt;
    const Bits care = a.care | b.care;
    const Bits value = b.value | (a.value & ~b.care);
    // sign: parity(x & b.sign) + parity((x ^ b.flip) & a.sign)
    Bits sign = a.sign ^ b.sign;
    int odd = parity(b.flip & a.sign) ^ parity(value & sign);
    sign &= ~care;
    const Complex c = a.coef * b.coef;
    return CompiledTerm{care, value, a.flip ^ b.flip, sign, odd ? -c : c};
}

namespace {

// Rewrites each (1 - n_p) of a term as 1 - n_p, adding the pieces to `out`.
void expand_unflipped(const CompiledTerm& t, Merger& out) {
    Bits jw = 0;  // full Jordan-Wigner mask of the term, care bits included
    for (Bits f = t.flip; f; f &= f - 1) jw ^= (f & (~f + 1)) - 1;
    const Bits empty = t.care & ~t.flip & ~t.value;
    Bits sub = empty;
    while (true) {
        // modes in `sub` become n_p (factor -1 each); the rest of `empty` drop out
        const Bits care = t.care & ~(empty & ~sub);
        const Bits value = (t.value | sub) & care;
        const int odd = (__builtin_popcountll(sub) + parity(sub & jw)) & 1;
        out.add(CompiledTerm{care, value, t.flip, jw & ~care, odd ? -t.coef : t.coef});
        if (sub == 0) break;
        sub = (sub - 1) & empty;
    }
}

}  // namespace

double spin_raising_commutator_weight(const Operator& op, double stop_above) {
    // Every term of [op, S+] flips the modes of one term of op and of one
    // raising term u_k (the pair 2k, 2k+1), and equal masks share their flip:
    // the commutator falls apart into one part per flip F, built from the
    // terms of op whose flip is F ^ flip(u_k) for some k. Each part is built,
    // merged, weighed and dropped before the next, so the check holds about
    // one part at a time besides the operator's own flip lookup, never the
    // whole commutator (n_modes / 2 products per term). Within a part the
    // products come in the order of the whole construction (term by term,
    // t u_k before u_k t), so each merged coefficient is bit for bit the one
    // the whole commutator would hold.
    const int n = op.n_modes();
    const auto& terms = op.terms();
    TermList raise;
    for (int k = 0; 2 * k + 1 < n; ++k) raise.push_back({{{2 * k, 1}, {2 * k + 1, 0}}, 1.0});
    const Operator s(raise, n);
    const auto& ups = s.terms();  // u_k, k ascending; flip(u_k) = bits 2k and 2k+1

    // The terms' indices by flip, each run ascending.
    std::vector<std::pair<Bits, std::size_t>> by_flip(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) by_flip[i] = {terms[i].flip, i};
    std::sort(by_flip.begin(), by_flip.end());
    auto run = [&by_flip](Bits f) {
        const auto lo = std::lower_bound(by_flip.begin(), by_flip.end(), std::make_pair(f, std::size_t{0}));
        auto hi = lo;
        while (hi != by_flip.end() && hi->first == f) ++hi;
        return std::make_pair(lo, hi);
    };
    // No flip of op has more modes than this: a pattern beyond it needs no
    // look-up (most partners, which add a pair the pattern does not touch).
    int widest = 0;
    for (const auto& t : terms) widest = std::max(widest, __builtin_popcountll(t.flip));
    auto has_flip = [&run, widest](Bits f) {
        if (__builtin_popcountll(f) > widest) return false;
        const auto r = run(f);
        return r.first != r.second;
    };

    double total = 0.0;
    std::vector<std::pair<std::size_t, std::size_t>> part;  // (term, k), terms ascending
    for (auto it = by_flip.begin(); it != by_flip.end();) {
        const Bits f = it->first;
        while (it != by_flip.end() && it->first == f) ++it;
        for (std::size_t k = 0; k < ups.size(); ++k) {
            const Bits target = f ^ ups[k].flip;
            // Each part is built once: from its smallest k whose partner flip
            // op holds.
            bool seen = false;
            for (std::size_t j = 0; j < k && !seen; ++j) seen = has_flip(target ^ ups[j].flip);
            if (seen) continue;
            part.clear();
            for (std::size_t j = k; j < ups.size(); ++j) {
                if (!has_flip(target ^ ups[j].flip)) continue;
                const auto [lo, hi] = run(target ^ ups[j].flip);
                for (auto t = lo; t != hi; ++t) part.emplace_back(t->second, j);
            }
            std::sort(part.begin(), part.end());
            // Fresh tables for each part: a cleared hash table keeps (and
            // sweeps) the buckets of the largest part it ever held.
            Merger m, canonical;
            for (const auto& [i, j] : part) {
                if (auto p = multiply(terms[i], ups[j])) m.add(*p);
                if (auto p = multiply(ups[j], terms[i])) {
                    p->coef = -p->coef;
                    m.add(*p);
                }
            }
            // Masks are not unique (n_p X + (1 - n_p) X = X); in the form
            // where every unflipped mode is n_p or absent they are, so
            // cancellation shows.
            for (const auto& t : m.take()) expand_unflipped(t, canonical);
            for (const auto& t : canonical.take()) total += std::abs(t.coef);
            // The sum only grows, so the answer is known once it passes.
            if (total > stop_above) return total;
        }
    }
    return total;
}

bool commutes_with_spin_raising(const Operator& op, double tol) {
    if (op.n_modes() % 2 != 0) return false;
    return spin_raising_commutator_weight(op, tol) <= tol;
}

}  // namespace internal

SpinSplit spin_split(int n_modes) { return SpinSplit{(n_modes + 1) / 2, n_modes / 2}; }


}  // namespace tesvar::core::detspace

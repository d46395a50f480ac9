// The check whether an operator commutes with S+, which builds the
// commutator one flip pattern at a time, against the whole commutator built
// at once (the plain construction, kept here as the oracle) and against the
// commutator's Fock-space matrix.
#include "tesvar/core/detspace/detspace.hpp"
#include "../../src/detspace/detspace_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tesvar::core;
using namespace tesvar::core::detspace;

namespace {

// ---- the oracle: every product of [op, S+] merged in one table ----

struct Key {
    Bits care, value, flip, sign;
    bool operator==(const Key& o) const {
        return care == o.care && value == o.value && flip == o.flip && sign == o.sign;
    }
};
struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        std::size_t h = k.care * 0x9e3779b97f4a7c15ull;
        for (Bits b : {k.value, k.flip, k.sign}) h ^= b + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

// Terms with equal masks summed, first-insertion order, exact zeros dropped.
class Merged {
public:
    void add(const CompiledTerm& t) {
        const Key k{t.care, t.value, t.flip, t.sign};
        auto it = index_.find(k);
        if (it == index_.end()) {
            index_.emplace(k, out_.size());
            out_.push_back(t);
        } else {
            out_[it->second].coef += t.coef;
        }
    }
    std::vector<CompiledTerm> take() const {
        std::vector<CompiledTerm> kept;
        for (const auto& t : out_)
            if (t.coef != Complex(0.0, 0.0)) kept.push_back(t);
        return kept;
    }

private:
    std::unordered_map<Key, std::size_t, KeyHash> index_;
    std::vector<CompiledTerm> out_;
};

int parity(Bits x) { return __builtin_popcountll(x) & 1; }

// Each unflipped empty mode (1 - n_p) written as 1 - n_p.
void expand_unflipped(const CompiledTerm& t, Merged& out) {
    Bits jw = 0;
    for (Bits f = t.flip; f; f &= f - 1) jw ^= (f & (~f + 1)) - 1;
    const Bits empty = t.care & ~t.flip & ~t.value;
    Bits sub = empty;
    while (true) {
        const Bits care = t.care & ~(empty & ~sub);
        const Bits value = (t.value | sub) & care;
        const int odd = (__builtin_popcountll(sub) + parity(sub & jw)) & 1;
        out.add(CompiledTerm{care, value, t.flip, jw & ~care, odd ? -t.coef : t.coef});
        if (sub == 0) break;
        sub = (sub - 1) & empty;
    }
}

Operator raising(int n) {
    TermList raise;
    for (int k = 0; 2 * k + 1 < n; ++k) raise.push_back({{{2 * k, 1}, {2 * k + 1, 0}}, 1.0});
    return Operator(raise, n);
}

double whole_commutator_weight(const Operator& op) {
    const Operator s = raising(op.n_modes());
    Merged m;
    for (const auto& t : op.terms())
        for (const auto& u : s.terms()) {
            if (auto p = internal::multiply(t, u)) m.add(*p);
            if (auto p = internal::multiply(u, t)) {
                p->coef = -p->coef;
                m.add(*p);
            }
        }
    Merged canonical;
    for (const auto& t : m.take()) expand_unflipped(t, canonical);
    double total = 0.0;
    for (const auto& t : canonical.take()) total += std::abs(t.coef);
    return total;
}

// ---- operators ----

// A random spin-free operator on n_orb orbitals (spin-orbital 2p + s): one-
// and two-body excitation operators summed over spin with one coefficient,
// some written with the annihilator first (1 - n_p forms once compiled), a
// few three-body ones. Every part commutes with S+.
TermList spin_free(std::mt19937_64& rng, int n_orb, int n_two, bool real) {
    std::normal_distribution<double> g;
    std::uniform_int_distribution<int> o(0, n_orb - 1);
    auto coef = [&] { return Complex(g(rng), real ? 0.0 : g(rng)); };
    TermList op;
    for (int p = 0; p < n_orb; ++p)
        for (int q = 0; q < n_orb; ++q) {
            const Complex h = coef();
            const bool annihilator_first = (p + q) % 3 == 0;
            for (int s = 0; s < 2; ++s) {
                if (annihilator_first)
                    op.push_back({{{2 * q + s, 0}, {2 * p + s, 1}}, h});
                else
                    op.push_back({{{2 * p + s, 1}, {2 * q + s, 0}}, h});
            }
        }
    for (int k = 0; k < n_two; ++k) {
        const int p = o(rng), q = o(rng), r = o(rng), t = o(rng);
        const Complex c = coef();
        for (int s = 0; s < 2; ++s)
            for (int u = 0; u < 2; ++u)
                op.push_back({{{2 * p + s, 1}, {2 * r + u, 1}, {2 * t + u, 0}, {2 * q + s, 0}}, c});
    }
    for (int k = 0; k < 3; ++k) {
        const int p = o(rng), q = o(rng), r = o(rng), t = o(rng), v = o(rng), w = o(rng);
        const Complex c = coef();
        for (int s = 0; s < 2; ++s)
            for (int u = 0; u < 2; ++u)
                for (int x = 0; x < 2; ++x)
                    op.push_back({{{2 * p + s, 1}, {2 * q + s, 0}, {2 * r + u, 1}, {2 * t + u, 0},
                                   {2 * v + x, 1}, {2 * w + x, 0}},
                                  c});
    }
    return op;
}

// What a case's commutator is: zero up to rounding, a hair below the
// solver's tolerance of 1e-10, or clearly there.
enum class Expect { kCommutes, kNear, kBreaks };

struct Case {
    std::string name;
    Operator op;
    Expect expect;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    std::mt19937_64 rng(41);
    for (bool real : {true, false}) {
        const std::string kind = real ? " real" : " complex";
        const TermList free = spin_free(rng, 4, 25, real);
        out.push_back({"spin-free" + kind, Operator(free, 8), Expect::kCommutes});
        out.push_back({"spin-free, Hermitian part" + kind, Operator(free, 8).hermitian_part(), Expect::kCommutes});
        // Rounding residue: each spin-down one-body coefficient given in two
        // parts, c/3 + 2c/3, which need not sum to c.
        TermList residue;
        for (const auto& [t, c] : free) {
            if (t.size() == 2 && t[0].index % 2 == 1) {
                residue.push_back({t, c / 3.0});
                residue.push_back({t, c * (2.0 / 3.0)});
            } else {
                residue.push_back({t, c});
            }
        }
        out.push_back({"spin-free with rounding residue" + kind, Operator(residue, 8), Expect::kCommutes});
        // Near-cancelling: one spin component off by a hair.
        TermList hair = free;
        hair.push_back({{{2, 1}, {4, 0}}, Complex(3e-12, real ? 0.0 : -2e-12)});
        out.push_back({"spin-free plus 3e-12 on one spin" + kind, Operator(hair, 8), Expect::kNear});
        // Spin-conserving, not spin-free: spin-up density only.
        TermList up = free;
        up.push_back({{{0, 1}, {0, 0}}, 0.25});
        out.push_back({"spin-up density" + kind, Operator(up, 8), Expect::kBreaks});
        // Spin-mixing and number-changing terms.
        TermList mixing = free;
        mixing.push_back({{{1, 1}, {2, 0}}, Complex(0.3, real ? 0.0 : 0.1)});
        mixing.push_back({{{2, 1}, {1, 0}}, Complex(0.3, real ? 0.0 : -0.1)});
        mixing.push_back({{{5, 1}}, 0.2});
        mixing.push_back({{{3, 0}, {6, 0}}, 0.7});
        out.push_back({"spin-mixing" + kind, Operator(mixing, 8), Expect::kBreaks});
        // Ten orbitals, many flip patterns.
        out.push_back({"spin-free on 20 spin-orbitals" + kind, Operator(spin_free(rng, 10, 400, real), 20),
                       Expect::kCommutes});
        TermList big = spin_free(rng, 10, 400, real);
        big.push_back({{{19, 1}, {4, 1}, {6, 0}, {11, 0}}, 1e-7});
        out.push_back({"20 spin-orbitals, one spin-breaking double" + kind, Operator(big, 20), Expect::kBreaks});
    }
    // S+ itself commutes with S+; a lone lowering term does not.
    out.push_back({"S+", raising(8), Expect::kCommutes});
    out.push_back({"one S- term", Operator({{{{1, 1}, {0, 0}}, 1.0}}, 8), Expect::kBreaks});
    out.push_back({"empty", Operator({}, 8), Expect::kCommutes});
    return out;
}

Expect kind_of(double weight) {
    if (weight < 1e-13) return Expect::kCommutes;
    return weight < 1e-10 ? Expect::kNear : Expect::kBreaks;
}

// Entries of the Fock-space matrix of [op, S+] on n spin-orbitals, largest.
double largest_commutator_entry(const Operator& op) {
    const int n = op.n_modes();
    const Operator s = raising(n);
    const std::size_t dim = std::size_t{1} << n;
    double largest = 0.0;
    std::vector<Complex> e(dim, Complex(0.0, 0.0));
    for (std::size_t b = 0; b < dim; ++b) {
        e[b] = 1.0;
        const std::vector<Complex> hs = op.apply_fock(s.apply_fock(e));
        const std::vector<Complex> sh = s.apply_fock(op.apply_fock(e));
        for (std::size_t r = 0; r < dim; ++r) largest = std::max(largest, std::abs(hs[r] - sh[r]));
        e[b] = 0.0;
    }
    return largest;
}

}  // namespace

TEST(DetspaceSpinCheck, WeightMatchesTheWholeCommutator) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : cases()) {
        const double whole = whole_commutator_weight(c.op);
        const double parts = internal::spin_raising_commutator_weight(c.op, inf);
        // Every merged coefficient is the same; only the order in which their
        // magnitudes are summed differs.
        EXPECT_NEAR(parts, whole, 1e-13 * whole) << c.name;
        // The answer at tolerances on either side of the weight, and at the
        // solver's own.
        for (double tol : {0.0, 1e-14, 1e-12, 1e-10, 1e-6, whole * (1 - 1e-9), whole * (1 + 1e-9)}) {
            EXPECT_EQ(internal::commutes_with_spin_raising(c.op, tol), whole <= tol)
                << c.name << " at tol " << tol << " (weight " << whole << ")";
            // Stopped early, the sum has still passed the bound.
            EXPECT_EQ(internal::spin_raising_commutator_weight(c.op, tol) > tol, whole > tol) << c.name;
        }
    }
}

TEST(DetspaceSpinCheck, WeightBoundsTheCommutatorMatrix) {
    // The weight sums the magnitudes of the commutator's coefficients in a
    // form unique to each operator, so it bounds every matrix element; each
    // case's commutator is what its construction says, in the matrix too.
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : cases()) {
        const double weight = internal::spin_raising_commutator_weight(c.op, inf);
        EXPECT_EQ(kind_of(weight), c.expect) << c.name << ": weight " << weight;
        if (c.op.n_modes() > 8) continue;
        const double entry = largest_commutator_entry(c.op);
        EXPECT_LE(entry, weight * (1 + 1e-12) + 1e-14) << c.name;
        EXPECT_EQ(kind_of(entry), c.expect) << c.name << ": largest entry " << entry;
    }
}

TEST(DetspaceSpinCheck, OddModeCountNeverCommutes) {
    EXPECT_FALSE(internal::commutes_with_spin_raising(Operator({{{{0, 1}, {0, 0}}, 1.0}}, 5), 1.0));
    EXPECT_FALSE(internal::commutes_with_spin_raising(Operator({}, 5), 1e-12));
    EXPECT_TRUE(internal::commutes_with_spin_raising(Operator({}, 0), 0.0));
}

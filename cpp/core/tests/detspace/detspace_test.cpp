#include "tesvar/core/detspace/detspace.hpp"
#include "../../src/detspace/detspace_internal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tesvar::core;
using namespace tesvar::core::detspace;

namespace {

// Ladder-by-ladder Jordan-Wigner action, written independently of the
// compiled masks: returns false when the product vanishes.
bool apply_naive(const Term& t, Bits& x, double& sign) {
    for (auto it = t.rbegin(); it != t.rend(); ++it) {
        const Bits bit = Bits{1} << it->index;
        const bool occ = (x & bit) != 0;
        if (occ == (it->action == 1)) return false;
        int below = 0;
        for (int q = 0; q < it->index; ++q) below += (x >> q) & 1;
        if (below % 2) sign = -sign;
        x ^= bit;
    }
    return true;
}

std::map<Bits, Complex> naive_apply(const TermList& op, Bits x) {
    std::map<Bits, Complex> out;
    for (const auto& [t, c] : op) {
        Bits y = x;
        double s = 1.0;
        if (apply_naive(t, y, s)) out[y] += s * c;
    }
    return out;
}

TermList random_op(std::mt19937_64& rng, int n, int n_terms, int max_len, bool real) {
    std::uniform_int_distribution<int> mode(0, n - 1), act(0, 1), len(0, max_len);
    std::normal_distribution<double> g;
    TermList op;
    for (int i = 0; i < n_terms; ++i) {
        Term t;
        const int l = len(rng);
        for (int k = 0; k < l; ++k) t.push_back({mode(rng), act(rng)});
        op.emplace_back(t, Complex(g(rng), real ? 0.0 : g(rng)));
    }
    return op;
}

std::vector<Bits> sector(int n, int ne) {
    std::vector<Bits> dets;
    for (Bits x = 0; x < (Bits{1} << n); ++x)
        if (__builtin_popcountll(x) == ne) dets.push_back(x);
    return dets;
}

// Dense lowest eigenvalue of the Hermitian part, built with the naive action.
double dense_reference(const TermList& op, int n, int ne) {
    const auto dets = sector(n, ne);
    const std::size_t d = dets.size();
    std::map<Bits, std::size_t> idx;
    for (std::size_t i = 0; i < d; ++i) idx[dets[i]] = i;
    std::vector<Complex> m(d * d, Complex(0.0, 0.0));
    for (std::size_t j = 0; j < d; ++j)
        for (const auto& [y, c] : naive_apply(op, dets[j])) {
            auto it = idx.find(y);
            if (it == idx.end()) continue;
            m[it->second * d + j] += 0.5 * c;
            m[j * d + it->second] += 0.5 * std::conj(c);
        }
    std::vector<Complex> v;
    return internal::dense_lowest(m, d, v);
}

}  // namespace

TEST(DetspaceCompile, VanishingProducts) {
    const Term cases[] = {
        {{2, 1}, {2, 1}},
        {{2, 0}, {2, 0}},
        {{1, 0}, {1, 1}, {1, 1}},
        {{0, 1}, {3, 0}, {0, 1}},
    };
    for (const Term& t : cases) EXPECT_FALSE(compile_term(t, 1.0, 4).has_value());
}

TEST(DetspaceCompile, JordanWignerSigns) {
    struct Case { Term t; Bits in; Bits out; double sign; };
    const Case cases[] = {
        {{{0, 1}}, 0b0, 0b1, 1.0},
        {{{1, 1}, {0, 1}}, 0b00, 0b11, -1.0},    // a+_0 acts first, a+_1 passes it
        {{{0, 1}, {1, 1}}, 0b00, 0b11, 1.0},
        {{{3, 1}, {0, 0}}, 0b0111, 0b1110, 1.0},  // two electrons passed twice
        {{{0, 0}, {0, 1}}, 0b0, 0b0, 1.0},        // 1 - n_0 on empty
        {{{2, 1}, {2, 0}}, 0b0110, 0b0110, 1.0},  // n_2
    };
    for (const Case& c : cases) {
        auto ct = compile_term(c.t, 1.0, 4);
        ASSERT_TRUE(ct.has_value());
        ASSERT_TRUE(ct->matches(c.in));
        EXPECT_EQ(c.in ^ ct->flip, c.out);
        EXPECT_DOUBLE_EQ((ct->coef * ct->sign_at(c.in)).real(), c.sign);
    }
}

TEST(DetspaceCompile, RefusesBadTerms) {
    EXPECT_THROW(compile_term({{4, 1}}, 1.0, 4), std::invalid_argument);
    EXPECT_THROW(compile_term({{-1, 1}}, 1.0, 4), std::invalid_argument);
    EXPECT_THROW(compile_term({{0, 2}}, 1.0, 4), std::invalid_argument);
    EXPECT_THROW(Operator({}, 65), std::invalid_argument);
    EXPECT_NO_THROW(Operator({{{{63, 1}, {0, 0}}, 1.0}}, 64));
}

TEST(DetspaceOperator, ApplyMatchesLadderByLadderAction) {
    std::mt19937_64 rng(5);
    const int n = 7;
    for (int trial = 0; trial < 20; ++trial) {
        const TermList op = random_op(rng, n, 30, 7, false);
        const Operator compiled(op, n);
        for (Bits x = 0; x < (Bits{1} << n); ++x) {
            auto expect = naive_apply(op, x);
            std::map<Bits, Complex> got;
            for (const auto& [y, c] : compiled.apply({{x, 1.0}})) got[y] = c;
            for (const auto& [y, c] : expect)
                EXPECT_NEAR(std::abs(got[y] - c), 0.0, 1e-12) << "trial " << trial << " det " << x;
            for (const auto& [y, c] : got) EXPECT_TRUE(expect.count(y)) << y;
        }
    }
}

TEST(DetspaceOperator, WideDeterminants) {
    // Spin-orbital 63 with a full string below it.
    const Operator op({{{{63, 1}, {0, 0}}, 1.0}}, 64);
    const Bits x = 0x00000000ffffffffull;
    const auto out = op.apply({{x, 1.0}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, (x ^ 1ull) | (Bits{1} << 63));
    EXPECT_DOUBLE_EQ(out[0].second.real(), -1.0);  // 31 electrons between
}

TEST(DetspaceOperator, HermitianPartMergesAdjoints) {
    const Complex c(0.3, 0.7);
    const Operator op({{{{0, 1}, {1, 0}}, c}, {{{1, 1}, {0, 0}}, 1.0}}, 2);
    const Operator h = op.hermitian_part();
    // <01|H|10> and its mirror: (c + 1)/2 and its conjugate.
    const auto a = h.apply({{0b10, 1.0}});
    const auto b = h.apply({{0b01, 1.0}});
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NEAR(std::abs(a[0].second - std::conj(b[0].second)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(a[0].second), std::abs(0.5 * (c + 1.0)), 1e-15);
}

TEST(DetspaceEigen, MatchesDenseOnRandomOperators) {
    std::mt19937_64 rng(11);
    for (int n : {4, 6, 7, 8}) {
        for (int trial = 0; trial < 3; ++trial) {
            const TermList op = random_op(rng, n, 60, 6, trial == 0);
            const Operator compiled(op, n);
            for (int ne = 0; ne <= n; ++ne)
                EXPECT_NEAR(lowest_eigenvalue(compiled, ne), dense_reference(op, n, ne), 1e-9)
                    << "n " << n << " ne " << ne << " trial " << trial;
        }
    }
}

TEST(DetspaceEigen, SearchesEverySpinProjection) {
    // Spin up is favoured: the lowest state has every electron spin up.
    TermList op;
    for (int p = 0; p < 10; p += 2) op.push_back({{{p, 1}, {p, 0}}, -1.0});
    for (int p = 1; p < 10; p += 2) op.push_back({{{p, 1}, {p, 0}}, 0.1});
    EXPECT_NEAR(lowest_eigenvalue(Operator(op, 10), 4), -4.0, 1e-12);
}

TEST(DetspaceEigen, StartDeterminantIsolatedFromGroundState) {
    // The lowest diagonal element is an exact eigenvector, but a coupled pair
    // of determinants elsewhere lies lower.
    const TermList op = {
        {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}, -1.0},
        {{{3, 1}, {1, 1}, {2, 0}, {0, 0}}, -3.0},
        {{{0, 1}, {2, 1}, {1, 0}, {3, 0}}, -3.0},
    };
    EXPECT_NEAR(lowest_eigenvalue(Operator(op, 12), 2), -3.0, 1e-10);
}

TEST(DetspaceEigen, EmptyAndOutOfRange) {
    EXPECT_EQ(lowest_eigenvalue(Operator({}, 6), 3), 0.0);
    // Only terms that change the electron count: zero in the sector.
    EXPECT_EQ(lowest_eigenvalue(Operator({{{{0, 1}}, 1.0}}, 6), 3), 0.0);
    EXPECT_THROW(lowest_eigenvalue(Operator({{{}, 1.0}}, 6), 7), std::invalid_argument);
    EXPECT_NEAR(lowest_eigenvalue(Operator({{{}, 2.5}}, 6), 0), 2.5, 1e-14);
}

TEST(DetspaceRotation, TwoLevelRotationIsAnalytic) {
    // H on |ref> = 0b0011 and |d> = 0b1100 (4 spin-orbitals); A = tau - tau^dagger.
    const Term tau = {{3, 1}, {2, 1}, {1, 0}, {0, 0}};
    const Term tau_dag = {{0, 1}, {1, 1}, {2, 0}, {3, 0}};
    const double e0 = -1.0, e1 = 0.5, v = 0.3;
    const TermList h = {
        {{{0, 1}, {0, 0}}, e0 / 2}, {{{1, 1}, {1, 0}}, e0 / 2},
        {{{2, 1}, {2, 0}}, e1 / 2}, {{{3, 1}, {3, 0}}, e1 / 2},
        {tau, v}, {tau_dag, v},
    };
    const RotationEnergy r(h, {{tau, 1.0}, {tau_dag, -1.0}}, {0, 1}, 4);
    ASSERT_EQ(r.determinants().size(), 2u);
    // tau|ref> = s|d>, so psi = cos(t)|ref> + s sin(t)|d> and the coupling
    // <d|H|ref> = s v enters twice with s^2 = 1.
    for (double t : {-1.7, -0.4, 0.0, 0.25, 1.3}) {
        const double c = std::cos(t), s = std::sin(t);
        EXPECT_NEAR(r.energy(t), c * c * e0 + s * s * e1 + 2 * c * s * v, 1e-14) << t;
    }
}

TEST(DetspaceRotation, RefusesBadInput) {
    const TermList h = {{{{0, 1}, {0, 0}}, 1.0}};
    EXPECT_THROW(RotationEnergy(h, {}, {0, 4}, 4), std::invalid_argument);
    EXPECT_THROW(RotationEnergy(h, {}, {1, 1}, 4), std::invalid_argument);
    EXPECT_THROW(RotationEnergy({{{{5, 1}}, 1.0}}, {}, {0}, 4), std::invalid_argument);
    // Every single excitation and its adjoint: reaches all 2**6 determinants.
    TermList a;
    for (int p = 0; p < 6; ++p) {
        a.push_back({{{p, 1}}, 1.0});
        a.push_back({{{p, 0}}, -1.0});
    }
    EXPECT_THROW(RotationEnergy(h, a, {0}, 6, 10), std::length_error);
    EXPECT_EQ(RotationEnergy(h, a, {0}, 6).determinants().size(), 64u);
}

namespace {

// sum_pq h_pq E_pq + sum_pqrs g_pqrs E_pq E_rs with E_pq = sum_s a+_{p s} a_{q s}:
// commutes with every spin rotation.
TermList spin_free_op(std::mt19937_64& rng, int n_orb) {
    std::normal_distribution<double> g;
    TermList op;
    for (int p = 0; p < n_orb; ++p)
        for (int q = 0; q < n_orb; ++q) {
            const double h = g(rng);
            for (int s = 0; s < 2; ++s) op.push_back({{{2 * p + s, 1}, {2 * q + s, 0}}, h});
        }
    for (int k = 0; k < 6; ++k) {
        std::uniform_int_distribution<int> o(0, n_orb - 1);
        const int p = o(rng), q = o(rng), r = o(rng), t = o(rng);
        const double c = g(rng);
        for (int s = 0; s < 2; ++s)
            for (int u = 0; u < 2; ++u)
                op.push_back({{{2 * p + s, 1}, {2 * q + s, 0}, {2 * r + u, 1}, {2 * t + u, 0}}, c});
    }
    return op;
}

}  // namespace

TEST(DetspaceSpin, CommutationWithSpinRaising) {
    std::mt19937_64 rng(3);
    const TermList free = spin_free_op(rng, 3);
    EXPECT_TRUE(internal::commutes_with_spin_raising(Operator(free, 6).hermitian_part(), 1e-12));
    // A small spin-breaking piece is not mistaken for rounding residue.
    TermList broken = free;
    broken.push_back({{{2, 1}, {2, 0}}, 1e-6});
    EXPECT_FALSE(internal::commutes_with_spin_raising(Operator(broken, 6).hermitian_part(), 1e-10));
    // Spin-conserving but not spin-free: only spin-up densities.
    EXPECT_FALSE(internal::commutes_with_spin_raising(Operator({{{{0, 1}, {0, 0}}, 1.0}}, 6), 1e-12));
    // Spin-flip symmetric yet not spin-free: n_up n_down on one orbital pair
    // of different orbitals.
    EXPECT_FALSE(internal::commutes_with_spin_raising(
        Operator({{{{0, 1}, {3, 1}, {3, 0}, {0, 0}}, 1.0}, {{{1, 1}, {2, 1}, {2, 0}, {1, 0}}, 1.0}}, 4), 1e-12));
    EXPECT_FALSE(internal::commutes_with_spin_raising(Operator({}, 5), 1e-12));
}

TEST(DetspaceSpin, SpinFreeOperatorsMatchDense) {
    std::mt19937_64 rng(8);
    for (int n_orb : {3, 4}) {
        const TermList op = spin_free_op(rng, n_orb);
        const Operator compiled(op, 2 * n_orb);
        for (int ne = 0; ne <= 2 * n_orb; ++ne)
            EXPECT_NEAR(lowest_eigenvalue(compiled, ne), dense_reference(op, 2 * n_orb, ne), 1e-9)
                << "n_orb " << n_orb << " ne " << ne;
    }
}

TEST(DetspaceOperator, ProductOfCompiledTermsMatchesConcatenation) {
    std::mt19937_64 rng(2);
    std::uniform_int_distribution<int> mode(0, 5), act(0, 1), len(1, 4);
    for (int trial = 0; trial < 500; ++trial) {
        Term ta, tb;
        for (int i = len(rng); i > 0; --i) ta.push_back({mode(rng), act(rng)});
        for (int i = len(rng); i > 0; --i) tb.push_back({mode(rng), act(rng)});
        const auto a = compile_term(ta, 1.0, 6), b = compile_term(tb, 1.0, 6);
        if (!a || !b) continue;
        Term tab = ta;
        tab.insert(tab.end(), tb.begin(), tb.end());
        const auto p = internal::multiply(*a, *b);
        for (Bits x = 0; x < 64; ++x) {
            std::map<Bits, Complex> expect = naive_apply({{tab, 1.0}}, x);
            if (!p || !p->matches(x)) {
                EXPECT_TRUE(expect.empty()) << trial;
                continue;
            }
            ASSERT_EQ(expect.size(), 1u) << trial;
            EXPECT_EQ(expect.begin()->first, x ^ p->flip);
            EXPECT_NEAR(std::abs(expect.begin()->second - p->coef * p->sign_at(x)), 0.0, 1e-14);
        }
    }
}

namespace {

TermList times(TermList op, double factor) {
    for (auto& term : op) term.second *= factor;
    return op;
}

// A random real operator on n spin-orbitals with one- and two-body terms and
// a spin-flip hopping, so that the whole sector is one block.
TermList spin_mixing_op(std::mt19937_64& rng, int n) {
    std::normal_distribution<double> g;
    TermList t;
    for (int p = 0; p < n; ++p) t.push_back({{{p, 1}, {p, 0}}, g(rng)});
    for (int p = 0; p + 1 < n; ++p) {
        const double c = g(rng);
        t.push_back({{{p, 1}, {p + 1, 0}}, c});
        t.push_back({{{p + 1, 1}, {p, 0}}, c});
    }
    t.push_back({{{0, 1}, {3, 1}, {5, 0}, {2, 0}}, Complex(0.4, 0.1)});
    return t;
}

}  // namespace

TEST(DetspaceScale, ScaledOperatorIsExact) {
    const Operator op({{{{0, 1}, {1, 0}}, Complex(0.3, -0.7)}, {{{1, 1}, {1, 0}}, 1e-300}}, 2);
    const Operator up = op.scaled(700);
    ASSERT_EQ(up.terms().size(), 2u);
    EXPECT_EQ(up.terms()[0].coef, Complex(std::ldexp(0.3, 700), std::ldexp(-0.7, 700)));
    EXPECT_EQ(up.terms()[1].coef, Complex(std::ldexp(1e-300, 700), 0.0));
    // 1e-300 * 2^-100 underflows to zero and is dropped.
    const Operator down = op.scaled(-100);
    ASSERT_EQ(down.terms().size(), 1u);
    EXPECT_EQ(down.terms()[0].coef, Complex(std::ldexp(0.3, -100), std::ldexp(-0.7, -100)));
    // The largest part stays finite where the modulus would not.
    EXPECT_EQ(Operator({{{{0, 1}, {0, 0}}, Complex(1.5e308, -1.7e308)}}, 1).largest_part(), 1.7e308);
    EXPECT_EQ(Operator({}, 3).largest_part(), 0.0);
}

TEST(DetspaceScale, PowersOfTwoScaleTheAnswerExactly) {
    // The solve itself runs at one scale, so an operator times 2^k gives
    // exactly 2^k times the answer, residual and tolerance, far out to both
    // ends of the double range: dense blocks (8 spin-orbitals) and an
    // iterative one (13 spin-orbitals, 5 electrons: 1287 determinants).
    std::mt19937_64 rng(23);
    const struct {
        TermList op;
        int n, n_elec;
    } cases[] = {{spin_mixing_op(rng, 8), 8, 3}, {spin_mixing_op(rng, 13), 13, 5}};
    for (const auto& c : cases) {
        const SectorSolution base = solve_sector(Operator(c.op, c.n), c.n_elec);
        for (int k : {-1000, -300, -37, 37, 300, 1000}) {
            const SectorSolution s = solve_sector(Operator(times(c.op, std::ldexp(1.0, k)), c.n), c.n_elec);
            EXPECT_EQ(s.energy, std::ldexp(base.energy, k)) << c.n << " 2^" << k;
            ASSERT_EQ(s.blocks.size(), base.blocks.size());
            for (std::size_t b = 0; b < s.blocks.size(); ++b) {
                EXPECT_EQ(s.blocks[b].path, base.blocks[b].path);
                EXPECT_EQ(s.blocks[b].residual, std::ldexp(base.blocks[b].residual, k));
                EXPECT_EQ(s.blocks[b].tolerance, std::ldexp(base.blocks[b].tolerance, k));
            }
        }
    }
}

TEST(DetspaceScale, ExtremeScalesMatchTheDenseAnswer) {
    // A hopping whose square underflows or overflows, and spin-conserving
    // operators whose lowest state has the largest |Sz|: a spin test with an
    // absolute tolerance takes them for spin-free and solves Sz = 0 only.
    const TermList hop = {{{{3, 1}, {2, 0}}, 1.0}, {{{2, 1}, {3, 0}}, 1.0}};
    const TermList pair = {{{{0, 1}, {2, 1}, {2, 0}, {0, 0}}, -1.0}};
    std::mt19937_64 rng(5);
    const TermList broken = [&rng] {
        // spin-up orbitals attract, spin-down ones repel: lowest state all up
        std::normal_distribution<double> g;
        TermList t;
        for (int p = 0; p < 8; ++p) t.push_back({{{p, 1}, {p, 0}}, (p % 2 ? 1.0 : -1.0) + 0.1 * g(rng)});
        for (int p = 0; p + 2 < 8; ++p) {
            const double c = 0.3 * g(rng);
            t.push_back({{{p, 1}, {p + 2, 0}}, c});
            t.push_back({{{p + 2, 1}, {p, 0}}, c});
        }
        return t;
    }();
    const struct {
        const TermList* op;
        int n, n_elec;
    } cases[] = {{&hop, 4, 1}, {&pair, 4, 2}, {&broken, 8, 3}};
    for (const auto& c : cases) {
        const double exact = dense_reference(*c.op, c.n, c.n_elec);
        for (double scale : {1e-300, 1e-200, 1e-40, 1e-11, 1e11, 1e40, 1e160, 1e300}) {
            const double got = lowest_eigenvalue(Operator(times(*c.op, scale), c.n), c.n_elec);
            EXPECT_NEAR(got / scale, exact, 1e-10 * std::fabs(exact)) << c.n << " scale " << scale;
        }
    }
}

TEST(DetspaceScale, SpinFreeShortcutKeptAtSmallScales) {
    // The tolerance follows the scale down: a spin-free operator of size
    // 1e-250 still needs its Sz = 0 block only.
    std::mt19937_64 rng(4);
    std::normal_distribution<double> g;
    TermList op;
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) {
            const double c = k == l ? g(rng) : 0.2 * g(rng);
            for (int s = 0; s < 2; ++s) op.push_back({{{2 * k + s, 1}, {2 * l + s, 0}}, c});
        }
    for (double scale : {1.0, 1e-250}) {
        const SectorSolution s = solve_sector(Operator(times(op, scale), 8), 4);
        ASSERT_EQ(s.blocks.size(), 1u) << scale;
        EXPECT_EQ(s.blocks[0].up_counts, std::vector<int>{2});
    }
}

TEST(DetspaceScale, AnswerBeyondTheDoubleRangeIsRefused) {
    const TermList two = {{{{0, 1}, {0, 0}}, -1e308}, {{{2, 1}, {2, 0}}, -1e308}};
    EXPECT_EQ(lowest_eigenvalue(Operator(two, 4), 1), -1e308);
    try {
        lowest_eigenvalue(Operator(two, 4), 2);
        ADD_FAILURE() << "no error";
    } catch (const std::overflow_error& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("2 electrons on 4 spin-orbitals, about -2e+308"), std::string::npos) << m;
    }
}

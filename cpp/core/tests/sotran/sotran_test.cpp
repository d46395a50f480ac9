/*
 * Checks the building blocks of the solver on cases small enough to work out by hand or by brute
 * force. The pool tests compare enumerated excitations with literal lists, expected counts and an
 * order rule; the DIIS tests use error vectors whose best weights are known. The sector tests tie
 * determinants to their positions, then compare sparse matrices with a ladder-by-ladder
 * evaluation. The factor test builds on those matrices and compares each exponential with its
 * Taylor series. The tests share no state, only the small helpers placed ahead of their first use.
 */
#include "tesvar/core/sotran/sotran.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>

using namespace tesvar::core;
using namespace tesvar::core::sotran;
using detspace::Bits;

namespace {

using Entry = std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>;

// Keeps the enumeration order, so comparing the result with a literal list checks the order of the
// pool as well as its content.
std::vector<Entry> as_pairs(const std::vector<Excitation>& pool) {
    std::vector<Entry> out;
    for (const auto& e : pool) out.emplace_back(e.occ, e.vir);
    return out;
}

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

TEST(Pool, FourSpinOrbitalsTwoElectrons) {
    const std::vector<Entry> sd = {{{0}, {2}}, {{1}, {3}}, {{0, 1}, {2, 3}}};
    EXPECT_EQ(as_pairs(enumerate_pool(4, 2, PoolKind::SinglesDoubles)), sd);
    const std::vector<Entry> d = {{{0, 1}, {2, 3}}};
    EXPECT_EQ(as_pairs(enumerate_pool(4, 2, PoolKind::Doubles)), d);
    // The generalised pool lets any spin-orbital be source or target, so 2 -> 0 appears beside 0
    // -> 2. The pair {0,2} -> {1,3} is absent because it has two even indices on one side and none
    // on the other.
    const std::vector<Entry> gsd = {{{0}, {2}},       {{1}, {3}},       {{2}, {0}},
                                    {{3}, {1}},       {{0, 1}, {2, 3}}, {{0, 3}, {1, 2}},
                                    {{1, 2}, {0, 3}}, {{2, 3}, {0, 1}}};
    EXPECT_EQ(as_pairs(enumerate_pool(4, 2, PoolKind::Generalized)), gsd);
}

// Expected sizes for one pool. The singles count also marks the position where the doubles must
// begin.
struct CountCase {
    std::int64_t n_so, n_elec;
    PoolKind kind;
    std::size_t singles, doubles;
};

class PoolCounts : public ::testing::TestWithParam<CountCase> {};

// Checks the size, then walks the pool once: index lists sorted, occ and vir disjoint, spin rule
// kept, no entry repeated, and a strict lexicographic order by occ and then vir.
TEST_P(PoolCounts, SinglesThenDoublesEachOnce) {
    const CountCase c = GetParam();
    const auto pool = enumerate_pool(c.n_so, c.n_elec, c.kind);
    EXPECT_EQ(pool.size(), c.singles + c.doubles);
    std::set<Entry> seen;
    for (std::size_t k = 0; k < pool.size(); ++k) {
        const auto& e = pool[k];
        EXPECT_EQ(e.occ.size(), k < c.singles ? 1u : 2u);
        EXPECT_EQ(e.occ.size(), e.vir.size());
        EXPECT_TRUE(std::is_sorted(e.occ.begin(), e.occ.end()));
        EXPECT_TRUE(std::is_sorted(e.vir.begin(), e.vir.end()));
        EXPECT_TRUE(sz_conserving(e.occ, e.vir));
        for (auto p : e.occ) EXPECT_EQ(std::count(e.vir.begin(), e.vir.end(), p), 0);
        EXPECT_TRUE(seen.insert({e.occ, e.vir}).second);
        // The order restarts where singles give way to doubles, so neighbours are compared only
        // when they have the same rank.
        if (k > 0 && pool[k - 1].occ.size() == e.occ.size()) {
            EXPECT_LT(std::tie(pool[k - 1].occ, pool[k - 1].vir), std::tie(e.occ, e.vir));
        }
    }
}

// For 8 spin-orbitals and 4 electrons, 0-3 are occupied and 4-7 virtual, two of each parity on
// both sides. That gives 2*2 + 2*2 = 8 singles, and 1 + 1 + 4*4 = 18 doubles from even, odd and
// mixed pairs. The generalised doubles are 6 + 6 + 16*9 = 156 and do not depend on the electron
// count. Sizes with nothing to excite, even a negative one, must give an empty pool rather than an
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolCounts,
    ::testing::Values(CountCase{8, 4, PoolKind::SinglesDoubles, 8, 18},
                      CountCase{8, 4, PoolKind::Doubles, 0, 18},
                      // 8*3 Sz-conserving singles, 156 doubles out of 28*28 disjoint pairs.
                      CountCase{8, 4, PoolKind::Generalized, 24, 156},
                      CountCase{8, 0, PoolKind::SinglesDoubles, 0, 0},
                      CountCase{8, 8, PoolKind::Doubles, 0, 0},
                      CountCase{8, 9, PoolKind::SinglesDoubles, 0, 0},
                      CountCase{8, 0, PoolKind::Generalized, 24, 156},
                      CountCase{2, 1, PoolKind::SinglesDoubles, 0, 0},
                      CountCase{0, 0, PoolKind::Generalized, 0, 0},
                      CountCase{-3, 2, PoolKind::Generalized, 0, 0}));

// Two enumerators with the same arguments must keep separate positions. This pool has three
// entries, so the fourth call returns empty, and so does a further call after the end.
TEST(Pool, EnumeratorIsLazyAndRestartable) {
    PoolEnumerator a(4, 2, PoolKind::SinglesDoubles);
    PoolEnumerator b(4, 2, PoolKind::SinglesDoubles);
    auto first = a.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Excitation{{0}, {2}}));
    EXPECT_EQ(*b.next(), *first);
    a.next();
    a.next();
    EXPECT_FALSE(a.next());
    EXPECT_FALSE(a.next());
}

// The rule compares how many even indices each side has: {0,3} and {1,2} have one each, while
// {0,2} has two against one in {1,4}. Two empty sides agree trivially.
TEST(SpinRule, CountsEvenIndices) {
    EXPECT_FALSE(sz_conserving({0}, {3}));
    EXPECT_TRUE(sz_conserving({0, 3}, {1, 2}));
    EXPECT_TRUE(sz_conserving({1}, {5}));
    EXPECT_FALSE(sz_conserving({0, 2}, {1, 4}));
    EXPECT_TRUE(sz_conserving({}, {}));
}

// ---------------------------------------------------------------------------
// DIIS
// ---------------------------------------------------------------------------

TEST(Diis, OrthogonalErrorsGiveTheMean) {
    // With weights summing to 1 the squared error is c0^2 + c1^2, smallest at equal weights.
    auto c = diis_weights({{1.0, 0.0}, {0.0, 1.0}});
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 2u);
    EXPECT_NEAR((*c)[0], 0.5, 1e-15);
    EXPECT_NEAR((*c)[1], 0.5, 1e-15);
}

// The weights solve 2*c0 - c1 = 0 with c0 + c1 = 1, so the combined error vanishes exactly.
TEST(Diis, OppositeErrorsCancel) {
    auto c = diis_weights({{2.0}, {-1.0}});
    ASSERT_TRUE(c);
    EXPECT_NEAR((*c)[0], 1.0 / 3.0, 1e-15);
    EXPECT_NEAR((*c)[1], 2.0 / 3.0, 1e-15);
    EXPECT_NEAR(2.0 * (*c)[0] - (*c)[1], 0.0, 1e-15);
}

// The constraint that the weights sum to 1 fixes the only weight, whatever the error is.
TEST(Diis, SingleVectorHasWeightOne) {
    auto c = diis_weights({{0.3, -0.2, 0.1}});
    ASSERT_TRUE(c);
    EXPECT_NEAR((*c)[0], 1.0, 1e-15);
}

// When every error is zero all weightings are equally good, so there is no unique solution and the
// result is an empty optional.
TEST(Diis, ZeroErrorsAreSingular) {
    EXPECT_FALSE(diis_weights({{0.0, 0.0}, {0.0, 0.0}}));
}

TEST(Diis, WeightsMinimiseTheCombinedError) {
    // Three random-ish errors: the weighted error must be orthogonal-equal to
    // each stored error (the normal equations) and the weights sum to 1.
    const std::vector<std::vector<double>> e = {{0.3, -0.1, 0.7}, {0.1, 0.4, -0.2}, {-0.5, 0.2, 0.1}};
    auto c = diis_weights(e);
    ASSERT_TRUE(c);
    EXPECT_NEAR((*c)[0] + (*c)[1] + (*c)[2], 1.0, 1e-14);
    // At the constrained minimum the combined error r has the same dot product with each stored
    // error. That common value, lam, is read off the first error and then required of the others.
    std::vector<double> r = combine(e, *c);
    double lam = 0.0;
    for (int k = 0; k < 3; ++k) lam += r[k] * e[0][k];
    for (const auto& ei : e) {
        double dot = 0.0;
        for (int k = 0; k < 3; ++k) dot += r[k] * ei[k];
        EXPECT_NEAR(dot, lam, 1e-14);
    }
}

TEST(Diis, MismatchedLengthsAreRefused) {
    EXPECT_THROW(diis_weights({{1.0}, {1.0, 2.0}}), std::invalid_argument);
    EXPECT_THROW(combine({{1.0}, {1.0, 2.0}}, {0.5, 0.5}), std::invalid_argument);
}

TEST(Diis, SolveDensePivots) {
    // A zero leading element needs a row swap.
    std::vector<double> a = {0.0, 1.0, 1.0, 1.0}, b = {2.0, 3.0};
    // The system is y = 2 and x + y = 3. The solution (1, 2) overwrites the right-hand side b.
    ASSERT_TRUE(solve_dense(a, b, 2));
    EXPECT_DOUBLE_EQ(b[0], 1.0);
    EXPECT_DOUBLE_EQ(b[1], 2.0);
}

// ---------------------------------------------------------------------------
// Sector basis and matrices
// ---------------------------------------------------------------------------

TEST(Sector, BasisOrderByExcitationRank) {
    // Spin is not restricted here, so all 6 ways to place 2 electrons in 4 spin-orbitals appear,
    // including 0b0110, which the spin rule would not reach from the reference.
    SectorBasis b(4, 2);
    ASSERT_EQ(b.size(), 6u);
    // Reference 0b0011, then singles (emptied 0 | 1) x (filled 2 | 3), then the double.
    const std::vector<Bits> want = {0b0011, 0b0110, 0b1010, 0b0101, 0b1001, 0b1100};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(b.det(i), want[i]) << i;
        EXPECT_EQ(*b.index_of(want[i]), i);
    }
    EXPECT_FALSE(b.index_of(0b0111));
}

TEST(Sector, CountsAndLimits) {
    // The limit is inclusive up to the count itself: 495 determinants fit under 1000, but a limit
    // of 494 yields an empty optional.
    EXPECT_EQ(*SectorBasis::count(12, 4, 1000), 495u);
    // C(64, 32) still fits in 64 bits, so the count must be exact here and not lost to overflow in
    // an intermediate product.
    EXPECT_EQ(*SectorBasis::count(64, 32, ~std::size_t{0} >> 1), 1832624140942590534ull);
    EXPECT_FALSE(SectorBasis::count(12, 4, 494));
    EXPECT_EQ(SectorBasis(6, 0).size(), 1u);
    EXPECT_EQ(SectorBasis(6, 6).size(), 1u);
    EXPECT_THROW(SectorBasis(4, 5), std::invalid_argument);
    EXPECT_THROW(SectorBasis(65, 1), std::invalid_argument);
    EXPECT_THROW(SectorBasis(40, 20), std::length_error);
}

// <i|op|j> by explicit ladder-by-ladder action.
Complex naive_element(const detspace::TermList& op, Bits from, Bits to) {
    Complex out = 0.0;
    for (const auto& [t, c] : op) {
        Bits x = from;
        double s = 1.0;
        bool zero = false;
        // Operators act on the state from right to left, so the term is walked in reverse.
        for (auto it = t.rbegin(); it != t.rend(); ++it) {
            const Bits bit = Bits{1} << it->index;
            // Creating in an occupied spin-orbital or annihilating in an empty one kills the term.
            if (((x & bit) != 0) == (it->action == 1)) {
                zero = true;
                break;
            }
            // Each occupied spin-orbital below the target contributes a factor -1; for x = 0b0011
            // and index 2 there are two, so the sign stays.
            if (__builtin_popcountll(x & (bit - 1)) & 1) s = -s;
            x ^= bit;
        }
        if (!zero && x == to) out += s * c;
    }
    return out;
}

// The terms cover a Hermitian pair of doubles, a complex single without its conjugate, a diagonal
// term, a product that is not normal-ordered and a constant. All 20 x 20 elements are compared, so
// both wrong and absent entries show up.
TEST(Sector, MatrixMatchesLadderAction) {
    const detspace::TermList op = {
        {{{2, 1}, {3, 1}, {1, 0}, {0, 0}}, Complex(0.7, 0.0)},
        {{{0, 1}, {1, 1}, {3, 0}, {2, 0}}, Complex(0.7, 0.0)},
        {{{4, 1}, {1, 0}}, Complex(-0.25, 0.5)},
        {{{1, 1}, {1, 0}}, Complex(1.5, 0.0)},
        {{{0, 0}, {0, 1}}, Complex(0.3, 0.0)},  // not normal-ordered: 1 - n0
        {{}, Complex(-2.0, 0.0)},
    };
    SectorBasis b(6, 3);
    const SparseColumns m = sector_matrix(detspace::Operator(op, 6), b);
    ASSERT_EQ(m.dim, 20u);
    std::map<std::pair<std::size_t, std::size_t>, Complex> got;
    for (std::size_t j = 0; j < m.dim; ++j) {
        for (std::size_t k = m.col_start[j]; k < m.col_start[j + 1]; ++k) {
            // Rows must rise strictly within a column, which also rules out duplicate entries.
            if (k > m.col_start[j]) {
                EXPECT_LT(m.row[k - 1], m.row[k]);
            }
            got[{m.row[k], j}] = m.value[k];
        }
    }
    for (std::size_t i = 0; i < m.dim; ++i) {
        for (std::size_t j = 0; j < m.dim; ++j) {
            const Complex want = naive_element(op, b.det(j), b.det(i));
            auto it = got.find({i, j});
            // An element that is not stored counts as zero.
            const Complex have = it == got.end() ? Complex(0.0) : it->second;
            EXPECT_NEAR(std::abs(have - want), 0.0, 1e-14) << i << "," << j;
        }
    }
}

TEST(Sector, IndexOfRoundTripsEveryDeterminant) {
    for (auto [n, e] : {std::pair{12, 5}, std::pair{10, 0}, std::pair{9, 9}, std::pair{14, 7}}) {
        SectorBasis b(n, e);
        std::set<Bits> seen;
        for (std::size_t i = 0; i < b.size(); ++i) {
            EXPECT_EQ(__builtin_popcountll(b.det(i)), e);
            EXPECT_TRUE(seen.insert(b.det(i)).second);
            ASSERT_EQ(*b.index_of(b.det(i)), i);
        }
    }
    SectorBasis b(6, 3);
    // Three bits are set, the right electron count, so only the index 6 can cause the refusal.
    EXPECT_FALSE(b.index_of(Bits{1} << 6 | 0b11));  // outside the spin-orbitals
    EXPECT_FALSE(b.index_of(0b1));                  // wrong electron count
}

// Dense exp(tS) by its Taylor series (S is small and t moderate here).
std::vector<Complex> dense_exp_apply(const SparseColumns& s, double t, std::vector<Complex> v) {
    std::vector<Complex> term = v, out = v;
    for (int k = 1; k < 40; ++k) {
        // After this step and the scaling below, term holds (tS)^k v / k!, built from the previous
        // order.
        term = multiply(s, term);
        for (auto& x : term) x *= t / k;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += term[i];
    }
    return out;
}

// The bare double squares to zero, so its exponential is just 1 + t*tau. The anti-Hermitian
// generators rotate pairs of determinants and need the unitary flag.
TEST(Factor, ClosedFormsMatchTheSeries) {
    SectorBasis b(6, 2);
    // tau = a4+ a2+ a1 a0 (double) and a5+ a1 (single), as bare and anti-Hermitian generators.
    const detspace::TermList dbl = {{{{4, 1}, {2, 1}, {1, 0}, {0, 0}}, Complex(1.0)}};
    const detspace::TermList dbl_ah = {{{{4, 1}, {2, 1}, {1, 0}, {0, 0}}, Complex(1.0)},
                                       {{{0, 1}, {1, 1}, {2, 0}, {4, 0}}, Complex(-1.0)}};
    const detspace::TermList sgl_ah = {{{{5, 1}, {1, 0}}, Complex(1.0)},
                                       {{{1, 1}, {5, 0}}, Complex(-1.0)}};
    std::vector<Complex> v(b.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = Complex(std::cos(1.0 + i), 0.3 * std::sin(2.0 * i));
    // Both work vectors start at zero and are shared by all calls; the checks below require each
    // call to hand them back zeroed.
    std::vector<Complex> w(v.size()), w2(v.size());
    for (const auto& [ops, unitary] : {std::pair{dbl, false}, std::pair{dbl_ah, true},
                                       std::pair{sgl_ah, true}}) {
        const SparseColumns m = sector_matrix(detspace::Operator(ops, 6), b);
        const Factor f(m);
        for (double t : {0.7, -1.3}) {
            std::vector<Complex> got = v;
            f.apply(t, unitary, got, w, w2);
            const auto want = dense_exp_apply(m, t, v);
            for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(std::abs(got[i] - want[i]), 0.0, 1e-12);
            for (std::size_t i = 0; i < v.size(); ++i) {
                EXPECT_EQ(w[i], Complex(0.0));
                EXPECT_EQ(w2[i], Complex(0.0));
            }
            f.apply(-t, unitary, got, w, w2);  // the inverse factor undoes it
            for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(std::abs(got[i] - v[i]), 0.0, 1e-13);
        }
        std::vector<Complex> same = v;
        // A zero amplitude must leave the vector bitwise equal in value, not merely close.
        f.apply(0.0, unitary, same, w, w2);
        EXPECT_EQ(same, v);
    }
}

TEST(Diis, HistorySlidesAndStartsAtTwo) {
    Diis d(3, 2);
    EXPECT_EQ(d.extrapolate({1.0}, {1.0}), std::vector<double>{1.0});
    // second pair (2.0, -1.0): weights (1/3, 2/3) -> 1/3 + 4/3
    auto out = d.extrapolate({2.0}, {-2.0});
    // The errors 1 and -2 cancel at weights 2/3 and 1/3, so the values 1 and 2 combine to 4/3.
    EXPECT_NEAR(out[0], 1.0 * 2.0 / 3.0 + 2.0 * 1.0 / 3.0, 1e-15);
    d.extrapolate({3.0}, {0.5});
    d.extrapolate({4.0}, {0.25});
    // Four pairs went in, but a history of length 3 keeps only three.
    EXPECT_EQ(d.size(), 3u);
    Diis z;
    z.extrapolate({1.0}, {0.0});
    EXPECT_EQ(z.extrapolate({5.0}, {0.0}), std::vector<double>{5.0});  // singular: plain update
}

TEST(Sector, OperatorWidthMustMatch) {
    SectorBasis b(4, 2);
    EXPECT_THROW(sector_matrix(detspace::Operator({}, 6), b), std::invalid_argument);
}

// The callback throws on its first call. The exception must leave the build at once, so a second
// call would mean it had been swallowed.
TEST(Sector, InterruptStopsTheBuild) {
    SectorBasis b(10, 5);
    detspace::TermList op;
    for (int p = 0; p < 10; ++p) op.push_back({{{p, 1}, {p, 0}}, Complex(1.0)});
    int calls = 0;
    Interrupt stop([&] {
        ++calls;
        throw std::runtime_error("stop");
    }, std::chrono::milliseconds(0));
    EXPECT_THROW(sector_matrix(detspace::Operator(op, 10), b, stop), std::runtime_error);
    EXPECT_EQ(calls, 1);
}

}  // namespace

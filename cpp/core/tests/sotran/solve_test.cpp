#include "tesvar/core/sotran/solve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace tesvar::core;
using namespace tesvar::core::sotran;

namespace {

// The pool of PoolEnumerator with generators built as the module builds them
// from OpenFermion: tau = a+_vir... a_occ(reversed) with coefficient 1, and
// tau - tau^dagger in the unitary form.
class NativePool final : public GeneratorPool {
public:
    NativePool(int n_so, int n_elec, PoolKind kind, bool unitary)
        : walk_(n_so, n_elec, kind), n_so_(n_so), unitary_(unitary) {}

    std::optional<Excitation> next() override {
        auto e = walk_.next();
        if (e) last_ = *e;
        return e;
    }
    detspace::Operator generator() override {
        ++built;
        Term tau, dagger;
        for (auto v : last_.vir) tau.push_back({v, 1});
        for (auto it = last_.occ.rbegin(); it != last_.occ.rend(); ++it) tau.push_back({*it, 0});
        for (auto it = tau.rbegin(); it != tau.rend(); ++it) dagger.push_back({it->index, 1 - it->action});
        detspace::TermList terms = {{tau, Complex(1.0, 0.0)}};
        if (unitary_) terms.push_back({dagger, Complex(-1.0, 0.0)});
        return detspace::Operator(terms, n_so_);
    }

    int built = 0;

private:
    PoolEnumerator walk_;
    int n_so_;
    bool unitary_;
    Excitation last_;
};

SparseColumns matrix(const detspace::TermList& terms, const SectorBasis& basis) {
    return sector_matrix(detspace::Operator(terms, basis.n_so()), basis);
}

// One electron on four spin-orbitals: the reference |0> at -2, the single
// excitation 0 -> 2 at +1, coupled by 0.3. Only that single enters the pool,
// a two-level problem.
const detspace::TermList kTwoLevel = {
    {{{0, 1}, {0, 0}}, Complex(-2.0, 0.0)},
    {{{2, 1}, {2, 0}}, Complex(1.0, 0.0)},
    {{{2, 1}, {0, 0}}, Complex(0.3, 0.0)},
    {{{0, 1}, {2, 0}}, Complex(0.3, 0.0)},
};

TEST(OrbitalDenominator, OccupiedMinusVirtualWithAFallbackForTinyValues) {
    const Excitation single{{0}, {2}}, dbl{{0, 1}, {2, 3}};
    EXPECT_EQ(orbital_denominator(single, {-0.5, -0.5, 0.25, 0.25}), -0.75);
    EXPECT_EQ(orbital_denominator(dbl, {-0.5, -0.5, 0.25, 0.25}), -1.5);
    // Degenerate or nearly degenerate: -1, never +1.
    EXPECT_EQ(orbital_denominator(single, {0.3, 0.3, 0.3, 0.3}), -1.0);
    EXPECT_EQ(orbital_denominator(single, {0.3, 0.3, 0.3 + 1e-7, 0.3}), -1.0);
    EXPECT_EQ(orbital_denominator(Excitation{{2}, {0}}, {0.3, 0.3, 0.3 - 1e-7, 0.3}), -1.0);
    // A magnitude of exactly 1e-6 is kept, whatever its sign.
    EXPECT_EQ(orbital_denominator(single, {0.0, 0.0, 1e-6, 1e-6}), -1e-6);
    EXPECT_EQ(orbital_denominator(Excitation{{2}, {0}}, {0.0, 0.0, 1e-6, 1e-6}), 1e-6);
    // Indices count from the end when negative; outside the array they throw.
    EXPECT_EQ(orbital_denominator(Excitation{{0}, {-1}}, {-0.5, -0.5, 0.25, 0.75}), -1.25);
    EXPECT_THROW(orbital_denominator(Excitation{{0}, {4}}, {0.0, 0.0, 1.0, 1.0}), std::out_of_range);
    EXPECT_THROW(orbital_denominator(Excitation{{-5}, {2}}, {0.0, 0.0, 1.0, 1.0}), std::out_of_range);
}

class DegenerateFallback : public ::testing::TestWithParam<bool> {};

TEST_P(DegenerateFallback, FirstStepGoesAgainstTheResidual) {
    // With degenerate orbital energies the denominator falls back to -1, so
    // the first amplitude is -r = -0.3, against the energy's slope 2r. A +1
    // fallback would step to +0.3 (-1.569 instead of -1.907 in the unitary
    // form) and still converge later, so only the first step shows it.
    const bool unitary = GetParam();
    const SectorBasis basis(4, 1);
    const SparseColumns H = matrix(kTwoLevel, basis);
    NativePool pool(4, 1, PoolKind::SinglesDoubles, unitary);
    const Generators gens = screen_pool(pool, basis, {0.3, 0.3, 0.3, 0.3}, unitary);
    ASSERT_EQ(gens.size(), 1u);
    EXPECT_EQ(gens.deltas[0], -1.0);
    EXPECT_EQ(gens.phases[0], Complex(1.0, 0.0));

    const SolveResult one = solve_residuals(H, gens, {unitary, 1, 1e-10});
    ASSERT_EQ(one.amplitudes.size(), 1u);
    EXPECT_EQ(one.amplitudes[0], -0.3);
    EXPECT_EQ(one.iterations, 1);
    EXPECT_DOUBLE_EQ(one.residual, 0.3);
    EXPECT_FALSE(one.converged);
    // Unitary: -2 cos^2 t + sin^2 t + 0.3 sin 2t; similarity: -2 + 0.3 t.
    auto energy_at = [unitary](double t) {
        return unitary ? -2.0 * std::cos(t) * std::cos(t) + std::sin(t) * std::sin(t) +
                             0.3 * std::sin(2.0 * t)
                       : -2.0 + 0.3 * t;
    };
    EXPECT_NEAR(one.energy, energy_at(-0.3), 1e-14);
    EXPECT_LT(one.energy, energy_at(0.3) - 0.15);
    if (unitary) {
        EXPECT_NEAR(one.energy, -1.907, 5e-4);
    }

    // Both forms settle on the two-level ground state -0.5 - sqrt(2.25 + 0.09).
    const SolveResult all = solve_residuals(H, gens, {unitary, 100, 1e-12});
    EXPECT_TRUE(all.converged);
    EXPECT_NEAR(all.energy, -0.5 - std::sqrt(2.34), 1e-11);
}

INSTANTIATE_TEST_SUITE_P(BothForms, DegenerateFallback, ::testing::Bool());

TEST(ScreenPool, KeepsGeneratorsThatMoveTheReference) {
    // Generalised pool on 4 spin-orbitals and 2 electrons: only 0->2, 1->3 and
    // 01->23 move the reference. In the unitary form their reversed copies
    // would too (through tau^dagger) and are skipped before being built; in
    // the similarity form the reversed copies are built and dropped.
    const SectorBasis basis(4, 2);
    const std::vector<double> eps = {-1.0, -1.0, 0.5, 0.5};
    for (bool unitary : {true, false}) {
        NativePool pool(4, 2, PoolKind::Generalized, unitary);
        const Generators gens = screen_pool(pool, basis, eps, unitary);
        ASSERT_EQ(gens.size(), 3u) << unitary;
        EXPECT_EQ(pool.built, unitary ? 5 : 8);
        EXPECT_EQ(gens.deltas, (std::vector<double>{-1.5, -1.5, -3.0}));
        for (std::size_t k = 0; k < 3; ++k) {
            const detspace::Bits moved = k == 0 ? 0b0101 : k == 1 ? 0b1010 : 0b1111;
            EXPECT_EQ(*basis.index_of(basis.det(0) ^ moved), gens.rows[k]);
            EXPECT_EQ(std::abs(gens.phases[k]), 1.0);
        }
    }
}

TEST(ScreenPool, ResidualsAreReadAlongTheImagesPhase) {
    // Two electrons on four spin-orbitals: a2+ a0 - a0+ a2 sends the
    // reference |01> to -|12> (a2+ passes the occupied spin-orbital 1). Read
    // along that phase the residual is +0.3 for a coupling <12|H|01> = -0.3,
    // and the step 0.3 / -1.5 lowers the energy; read without it the step
    // would go uphill.
    const detspace::TermList h = {
        {{{0, 1}, {0, 0}}, Complex(-1.0, 0.0)}, {{{1, 1}, {1, 0}}, Complex(-1.0, 0.0)},
        {{{2, 1}, {2, 0}}, Complex(0.5, 0.0)},  {{{3, 1}, {3, 0}}, Complex(0.5, 0.0)},
        {{{2, 1}, {0, 0}}, Complex(0.3, 0.0)},  {{{0, 1}, {2, 0}}, Complex(0.3, 0.0)},
    };
    const SectorBasis basis(4, 2);
    NativePool pool(4, 2, PoolKind::SinglesDoubles, true);
    const Generators gens = screen_pool(pool, basis, {-1.0, -1.0, 0.5, 0.5}, true);
    ASSERT_EQ(gens.size(), 3u);
    EXPECT_EQ(gens.phases, (std::vector<Complex>{-1.0, 1.0, 1.0}));
    const SolveResult one = solve_residuals(matrix(h, basis), gens, {true, 1, 0.0});
    EXPECT_DOUBLE_EQ(one.residual, 0.3);
    EXPECT_EQ(one.amplitudes, (std::vector<double>{0.3 / -1.5, 0.0, 0.0}));
    // psi = cos t |01> - sin t |12>: E = -2 cos^2 t - 0.5 sin^2 t + 0.3 sin 2t.
    const double t = 0.3 / -1.5;
    EXPECT_NEAR(one.energy,
                -2.0 * std::cos(t) * std::cos(t) - 0.5 * std::sin(t) * std::sin(t) +
                    0.3 * std::sin(2.0 * t),
                1e-14);
    EXPECT_LT(one.energy, -2.0);
}

TEST(SolveResiduals, WithoutGeneratorsOrIterations) {
    const SectorBasis basis(4, 1);
    const SparseColumns H = matrix(kTwoLevel, basis);
    const SolveResult none = solve_residuals(H, Generators{}, {true, 5, 1e-8});
    EXPECT_EQ(none.energy, -2.0);
    EXPECT_EQ(none.iterations, 0);
    EXPECT_EQ(none.residual, 0.0);
    EXPECT_TRUE(none.converged);

    NativePool pool(4, 1, PoolKind::SinglesDoubles, true);
    const Generators gens = screen_pool(pool, basis, {0.0, 0.0, 1.0, 1.0}, true);
    for (long long max_iter : {0LL, -3LL}) {
        const SolveResult idle = solve_residuals(H, gens, {true, max_iter, 1e-8});
        EXPECT_EQ(idle.energy, -2.0);
        EXPECT_EQ(idle.iterations, 0);
        EXPECT_EQ(idle.residual, std::numeric_limits<double>::infinity());
        EXPECT_FALSE(idle.converged);
        EXPECT_EQ(idle.amplitudes, std::vector<double>{0.0});
    }
    // A residual norm equal to the threshold does not stop the loop.
    const SolveResult at = solve_residuals(H, gens, {true, 1, 0.3});
    EXPECT_FALSE(at.converged);
    const SolveResult below = solve_residuals(H, gens, {true, 3, 0.30000000000000004});
    EXPECT_TRUE(below.converged);
    EXPECT_EQ(below.iterations, 1);
    EXPECT_EQ(below.energy, -2.0);
}

TEST(SolveResiduals, InterruptStopsTheLoop) {
    const SectorBasis basis(4, 1);
    NativePool pool(4, 1, PoolKind::SinglesDoubles, true);
    const Generators gens = screen_pool(pool, basis, {0.0, 0.0, 1.0, 1.0}, true);
    Interrupt stop([] { throw std::runtime_error("stop"); });
    EXPECT_THROW(solve_residuals(matrix(kTwoLevel, basis), gens, {true, 10, 0.0}, stop),
                 std::runtime_error);
}

}  // namespace

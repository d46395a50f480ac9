// The sector solvers on their own: the dense tridiagonal path against the
// Jacobi solver, and the iterative path on the matrices that used to stall it
// (a start that is already an eigenvector, a reference-dominated matrix, tiny
// scales), each against the dense answer; and the refusal of sectors beyond
// the memory available.
#include "tesvar/core/detspace/detspace.hpp"
#include "../../src/detspace/detspace_internal.hpp"
#include "common/address_space.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>

using namespace tesvar::core;
using namespace tesvar::core::detspace;

namespace {

template <class S>
std::vector<S> random_hermitian(std::mt19937_64& rng, std::size_t n, double diag_spread, double offdiag) {
    std::normal_distribution<double> g;
    std::vector<S> a(n * n, S(0));
    for (std::size_t i = 0; i < n; ++i) {
        a[i * n + i] = S(diag_spread * g(rng));
        for (std::size_t j = 0; j < i; ++j) {
            S x;
            if constexpr (std::is_same_v<S, double>)
                x = offdiag * g(rng);
            else
                x = offdiag * Complex(g(rng), g(rng));
            a[i * n + j] = x;
            a[j * n + i] = internal::conj_of(x);
        }
    }
    return a;
}

template <class S>
double davidson_on(const std::vector<S>& a, std::size_t n, Interrupt interrupt = Interrupt()) {
    std::vector<double> diag(n);
    for (std::size_t i = 0; i < n; ++i) diag[i] = internal::real_of(a[i * n + i]);
    auto apply = [&](const S* in, S* out) {
        for (std::size_t i = 0; i < n; ++i) {
            S acc(0);
            for (std::size_t j = 0; j < n; ++j) acc += a[i * n + j] * in[j];
            out[i] = acc;
        }
    };
    return internal::davidson_lowest<S>(n, apply, diag, interrupt).value;
}

template <class S>
double dense_on(std::vector<S> a, std::size_t n) {
    Interrupt none;
    return internal::dense_lowest_eigenvalue<S>(a, n, none);
}

}  // namespace

TEST(DetspaceDense, TridiagonalMatchesJacobi) {
    std::mt19937_64 rng(11);
    for (std::size_t n : {1u, 2u, 3u, 7u, 40u}) {
        const auto real = random_hermitian<double>(rng, n, 1.0, 0.5);
        std::vector<double> v;
        EXPECT_NEAR(dense_on(real, n), internal::dense_lowest(real, n, v), 1e-11) << n;
        const auto cplx = random_hermitian<Complex>(rng, n, 1.0, 0.5);
        std::vector<Complex> w;
        EXPECT_NEAR(dense_on(cplx, n), internal::dense_lowest(cplx, n, w), 1e-11) << n;
    }
}

TEST(DetspaceDense, DegenerateAndAlreadyReducedMatrices) {
    // Diagonal with a repeated minimum, and a block-diagonal matrix whose
    // columns are already reduced.
    std::vector<double> d = {3.0, -2.0, 0.5, -2.0};
    std::vector<double> m(16, 0.0);
    for (int i = 0; i < 4; ++i) m[i * 4 + i] = d[i];
    EXPECT_DOUBLE_EQ(dense_on(m, 4), -2.0);
    std::vector<double> b = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 2, 0};
    EXPECT_NEAR(dense_on(b, 4), -2.0, 1e-14);
}

TEST(DetspaceDavidson, DiagonalMatricesConvergeExactly) {
    // r / (D - theta) points straight back along the start vector here.
    for (std::size_t n : {30u, 500u, 3000u}) {
        std::vector<double> diag(n);
        for (std::size_t i = 0; i < n; ++i) diag[i] = 1.0 + static_cast<double>((i * 7919) % n);
        auto apply = [&](const double* in, double* out) {
            for (std::size_t i = 0; i < n; ++i) out[i] = diag[i] * in[i];
        };
        Interrupt none;
        EXPECT_NEAR(internal::davidson_lowest<double>(n, apply, diag, none).value, 1.0, 1e-12) << n;
    }
}

TEST(DetspaceDavidson, ReferenceDominatedMatrices) {
    // One low diagonal element, weak couplings of several strengths: the start
    // is nearly an eigenvector.
    std::mt19937_64 rng(5);
    for (double coupling : {0.0, 1e-12, 1e-7, 1e-3, 0.1}) {
        const std::size_t n = 300;
        auto a = random_hermitian<double>(rng, n, 0.0, coupling);
        for (std::size_t i = 0; i < n; ++i) a[i * n + i] = 2.0 + 0.01 * static_cast<double>(i % 17);
        a[42 * n + 42] = -1.0;
        EXPECT_NEAR(davidson_on(a, n), dense_on(a, n), 1e-10) << coupling;
        auto c = random_hermitian<Complex>(rng, n, 0.0, coupling);
        for (std::size_t i = 0; i < n; ++i) c[i * n + i] = 2.0 + 0.01 * static_cast<double>(i % 17);
        c[7 * n + 7] = -1.0;
        EXPECT_NEAR(davidson_on(c, n), dense_on(c, n), 1e-10) << coupling;
    }
}

TEST(DetspaceDavidson, AccuracyIsRelativeToTheScale) {
    std::mt19937_64 rng(9);
    const std::size_t n = 200;
    for (double scale : {1e-9, 1e-6, 1.0, 1e6}) {
        auto a = random_hermitian<double>(rng, n, 1.0, 0.3);
        for (auto& x : a) x *= scale;
        const double exact = dense_on(a, n);
        EXPECT_NEAR(davidson_on(a, n), exact, 1e-9 * std::fabs(exact)) << scale;
    }
}

TEST(DetspaceDavidson, StopsWhenInterrupted) {
    std::mt19937_64 rng(3);
    const std::size_t n = 400;
    const auto a = random_hermitian<double>(rng, n, 1.0, 0.3);
    int checks = 0;
    Interrupt stop([&checks] {
        if (++checks >= 1) throw std::runtime_error("interrupted");
    }, std::chrono::milliseconds(0));
    EXPECT_THROW(davidson_on(a, n, stop), std::runtime_error);
    EXPECT_GE(checks, 1);
}

TEST(DetspaceSector, ReproducersOfStalledSolves) {
    // sum_p p n_p on 12 spin-orbitals with 6 electrons: 0+1+...+5.
    TermList diag;
    for (int p = 0; p < 12; ++p) diag.push_back({{{p, 1}, {p, 0}}, static_cast<double>(p)});
    EXPECT_NEAR(lowest_eigenvalue(Operator(diag, 12), 6), 15.0, 1e-12);
    // A hopping of 1e-6 between two spin-orbitals: -1e-6, not rounding noise.
    const TermList hop = {{{{3, 1}, {2, 0}}, 1e-6}, {{{2, 1}, {3, 0}}, 1e-6}};
    EXPECT_NEAR(lowest_eigenvalue(Operator(hop, 4), 1), -1e-6, 1e-18);
}

TEST(DetspaceSector, RefusesSectorsBeyondMemoryAndNonFiniteCoefficients) {
    EXPECT_THROW(lowest_eigenvalue(Operator({{{{0, 1}, {0, 0}}, 1.0}}, 40), 20), std::length_error);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(lowest_eigenvalue(Operator({{{{0, 1}, {0, 0}}, inf}}, 4), 1), std::invalid_argument);
    EXPECT_THROW(lowest_eigenvalue(Operator({{{{0, 1}, {0, 0}}, Complex(0.0, std::nan(""))}}, 4), 1),
                 std::invalid_argument);
}

TEST(DetspaceSector, RefusalQuotesWhatTheAddressSpaceLimitLeaves) {
    // 10 electrons on 28 spin-orbitals joined into one block by a spin flip
    // need about 5.0 GiB; under a limit 256 MiB above what is mapped the
    // refusal names those 256 MiB, not the machine's memory.
    const Operator op({{{{0, 1}, {0, 0}}, 1.0}, {{{1, 1}, {0, 0}}, 0.5}}, 28);
    std::string message;
    {
        tesvar::core::test::AddressSpaceRoom limit(256.0 * (1 << 20));
        if (!limit.active()) GTEST_SKIP() << "the address-space limit cannot be set this low";
        try {
            lowest_eigenvalue(op, 10);
        } catch (const std::length_error& e) {
            message = e.what();
        } catch (...) {
            message = "not refused";
        }
    }
    std::smatch found;
    ASSERT_TRUE(std::regex_search(message, found,
                                  std::regex("a block of 13123110 determinants needs about 5\\.0 GiB of memory, "
                                             "more than the ([0-9]+) MiB available$")))
        << message;
    // The address space mapped meanwhile moves it by a little.
    const double quoted = std::stod(found[1]);
    EXPECT_GT(quoted, 256.0 - 16.0) << message;
    EXPECT_LE(quoted, 256.0 + 1.0) << message;
}

TEST(DetspaceSector, LargeSpinBlocksMatchTheirDenseSolve) {
    // 16 spin-orbitals, 8 electrons: spin blocks of up to 4900 determinants go
    // to the iterative solver; a spin-free diagonal has the sum of the lowest
    // orbital energies as its answer.
    TermList fock;
    const double eps[8] = {-2.5, -1.25, -0.5, -0.5, 0.25, 0.75, 1.5, 3.0};
    for (int p = 0; p < 16; ++p) fock.push_back({{{p, 1}, {p, 0}}, eps[p / 2]});
    EXPECT_NEAR(lowest_eigenvalue(Operator(fock, 16), 8), 2 * (-2.5 - 1.25 - 0.5 - 0.5), 1e-11);
}

TEST(DetspaceSector, DenseUpToTheSizeLimitIterativeBeyond) {
    // A dense solve of a large block costs minutes and gigabytes; an
    // iterative one of a tiny block is needless risk.
    const struct {
        std::size_t determinants;
        bool real, dense;
    } cases[] = {{1, true, true},      {1000, true, true},   {1001, true, false},
                 {500, false, true},   {501, false, false},  {1000, false, false},
                 {1u << 20, true, false}};
    for (const auto& c : cases) EXPECT_EQ(solved_densely(c.determinants, c.real), c.dense) << c.determinants;
}

TEST(DetspaceSector, FailedSearchFallsBackOrNamesTheBlock) {
    // A spin-flip hopping joins every spin block into one.
    std::mt19937_64 rng(17);
    std::normal_distribution<double> g;
    auto op_on = [&](int n) {
        TermList t;
        for (int p = 0; p < n; ++p) t.push_back({{{p, 1}, {p, 0}}, g(rng)});
        for (int p = 0; p + 1 < n; ++p) {
            const double c = g(rng);
            t.push_back({{{p, 1}, {p + 1, 0}}, c});
            t.push_back({{{p + 1, 1}, {p, 0}}, c});
        }
        t.push_back({{{0, 1}, {3, 1}, {5, 0}, {2, 0}}, 0.4});
        t.push_back({{{2, 1}, {5, 1}, {3, 0}, {0, 0}}, 0.4});
        return Operator(t, n);
    };
    SolveOptions one;
    one.max_iterations = 1;
    // 13 spin-orbitals, 5 electrons: 1287 determinants, dense after the failed search.
    const Operator small = op_on(13);
    const SectorSolution fell = solve_sector(small, 5, Interrupt(), one);
    ASSERT_EQ(fell.blocks.size(), 1u);
    EXPECT_EQ(fell.blocks[0].determinants, 1287u);
    EXPECT_EQ(fell.blocks[0].path, SolvePath::kDenseAfterIterative);
    EXPECT_GT(fell.blocks[0].residual, fell.blocks[0].tolerance);
    const SectorSolution normal = solve_sector(small, 5);
    EXPECT_EQ(normal.blocks[0].path, SolvePath::kIterative);
    EXPECT_NEAR(fell.energy, normal.energy, 1e-9);
    // 16 spin-orbitals, 8 electrons: 12870 determinants, too many to fall back.
    try {
        solve_sector(op_on(16), 8, Interrupt(), one);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("8 electrons on 16 spin-orbitals"), std::string::npos) << m;
        EXPECT_NE(m.find("12870 determinants"), std::string::npos) << m;
        EXPECT_NE(m.find("after 1 iterations"), std::string::npos) << m;
    }
}

/*
 * Checks operator algebra and small numeric helpers on cases worked by hand. Terms are lists of
 * (spin-orbital, action) pairs, where 1 creates and 0 annihilates. The first tests fix the layouts
 * of double excitations, the adjoint and normal ordering; the Hermiticity score builds on the last
 * two ideas, since an operator can be compared with its adjoint only in one common order. The rest
 * covers the damped update step with its guarded denominators, the choice of an eigenvalue and a
 * lower bound on the spectrum.
 */
#include "tesvar/core/methods/fold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/test_terms.hpp"

namespace mc = tesvar::core::methods;
using tesvar::core::Complex;
using tesvar::core::Term;
using tesvar::core::test::term;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(FoldLayouts, ClusterAndSeedTermsDifferOnlyInAnnihilatorOrder) {
    using tesvar::core::tau_term;
    using tesvar::core::opposite_spin_double;
    // one occupied, one virtual spatial orbital (H2 minimal basis)
    const auto h2 = opposite_spin_double(0, 0, 0, 0, 1);
    EXPECT_EQ(mc::cluster_term(h2), term({{2, 1}, {3, 1}, {1, 0}, {0, 0}}));
    EXPECT_EQ(tau_term(h2), term({{2, 1}, {3, 1}, {0, 0}, {1, 0}}));
    // Arguments are two occupied and two virtual spatial indices, then the occupied count. Even
    // numbers carry one spin and odd ones the other: 1 -> 2, 0 -> 1, virtual 2 -> 2(2+2) = 8,
    // virtual 1 -> 2(2+1)+1 = 7. The two layouts differ by one swap, hence by a sign.
    const auto d = opposite_spin_double(1, 0, 2, 1, 2);
    EXPECT_EQ(mc::cluster_term(d), term({{8, 1}, {7, 1}, {1, 0}, {2, 0}}));
    EXPECT_EQ(tau_term(d), term({{8, 1}, {7, 1}, {2, 0}, {1, 0}}));
}

TEST(FoldLayouts, ClusterScreenIsStrictAndKeepsNaN) {
    // A value is left out only if its modulus is truly below the threshold. Equality therefore
    // enters, and so does NaN, for which that comparison is false.
    EXPECT_TRUE(mc::enters_cluster(1e-3, 1e-3));
    EXPECT_TRUE(mc::enters_cluster(-1e-3, 1e-3));
    EXPECT_FALSE(mc::enters_cluster(9.99e-4, 1e-3));
    EXPECT_TRUE(mc::enters_cluster(0.0, 0.0));
    EXPECT_TRUE(mc::enters_cluster(kNaN, 1.0));
    EXPECT_TRUE(mc::enters_cluster(0.0, kNaN));
}

TEST(FoldAdjoint, ReversesAndFlipsAndIsItsOwnInverse) {
    const Term t = term({{10, 1}, {13, 1}, {0, 0}, {3, 0}});
    // The product is reversed and creators trade places with annihilators, while the spin-orbital
    // numbers stay.
    EXPECT_EQ(mc::adjoint(t), term({{3, 1}, {0, 1}, {13, 0}, {10, 0}}));
    EXPECT_EQ(mc::adjoint(mc::adjoint(t)), t);
    EXPECT_EQ(mc::adjoint(Term{}), Term{});
}

TEST(FoldNormalOrder, SortsWithSignsAndContracts) {
    // a0 a+1 = -a+1 a0
    auto r = mc::normal_ordered(term({{0, 0}, {1, 1}}), 2.0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, term({{1, 1}, {0, 0}}));
    EXPECT_EQ(r[0].second, Complex(-2.0));
    // a0 a+0 = 1 - a+0 a0
    r = mc::normal_ordered(term({{0, 0}, {0, 1}}), 1.0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, term({{0, 1}, {0, 0}}));
    EXPECT_EQ(r[0].second, Complex(-1.0));
    // The contraction comes after the reordered term, so callers see the longer term first.
    EXPECT_EQ(r[1].first, Term{});
    EXPECT_EQ(r[1].second, Complex(1.0));
    // ascending creators: one transposition each block
    r = mc::normal_ordered(term({{0, 1}, {1, 1}, {2, 0}, {3, 0}}), 1.0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, term({{1, 1}, {0, 1}, {3, 0}, {2, 0}}));
    // One swap among the creators and one among the annihilators: (-1)(-1) = 1.
    EXPECT_EQ(r[0].second, Complex(1.0));
    // a repeated creator vanishes
    EXPECT_TRUE(mc::normal_ordered(term({{2, 1}, {2, 1}}), 1.0).empty());
    // An action other than 0 or 1 is refused.
    EXPECT_THROW(mc::normal_ordered(term({{0, 2}}), 1.0), std::invalid_argument);
}

TEST(FoldNonHermiticity, HermitianOperatorsScoreZero) {
    const Complex c(0.3, -0.2);
    // one-body pair
    EXPECT_DOUBLE_EQ(mc::nonhermiticity_l1({{term({{1, 1}, {0, 0}}), c},
                                              {term({{0, 1}, {1, 0}}), std::conj(c)}}),
                     0.0);
    // two-body pair in canonical order: the adjoint is canonical only after
    // reordering both blocks
    EXPECT_NEAR(mc::nonhermiticity_l1({{term({{3, 1}, {2, 1}, {1, 0}, {0, 0}}), c},
                                         {term({{1, 1}, {0, 1}, {3, 0}, {2, 0}}), std::conj(c)}}),
                0.0, 1e-15);
    // real constant and real number operator
    EXPECT_DOUBLE_EQ(mc::nonhermiticity_l1({{Term{}, 1.5}, {term({{4, 1}, {4, 0}}), -0.7}}), 0.0);
    // the same number operator written out of normal order is Hermitian too
    EXPECT_DOUBLE_EQ(mc::nonhermiticity_l1({{term({{4, 0}, {4, 1}}), 0.7}}), 0.0);
    EXPECT_DOUBLE_EQ(mc::nonhermiticity_l1({}), 0.0);
}

TEST(FoldNonHermiticity, NonHermitianOperatorsScoreTheirDefect) {
    const Complex c(0.3, 0.4);  // |c| = 0.5
    // The adjoint is absent, so the difference between operator and adjoint holds two terms of
    // modulus 0.5 each.
    EXPECT_DOUBLE_EQ(mc::nonhermiticity_l1({{term({{3, 1}, {2, 1}, {1, 0}, {0, 0}}), c}}), 1.0);
    // i minus its conjugate is 2i, and a constant is its own partner, so it counts once.
    EXPECT_DOUBLE_EQ(mc::nonhermiticity_l1({{Term{}, Complex(0.0, 1.0)}}), 2.0);
    // a pair whose partner has the wrong coefficient: |c - c'| on each side
    EXPECT_NEAR(mc::nonhermiticity_l1({{term({{1, 1}, {0, 0}}), 1.0}, {term({{0, 1}, {1, 0}}), 0.5}}),
                1.0, 1e-15);
}

TEST(FoldProjective, SafeDenominators) {
    // Moduli below 1e-3 are raised to 1e-3 with the sign kept, and zero counts as positive. This
    // bounds the size of a quotient without turning its direction.
    EXPECT_EQ(mc::safe_denominator(0.0), 1e-3);
    EXPECT_EQ(mc::safe_denominator(-5e-4), -1e-3);
    EXPECT_EQ(mc::safe_denominator(1e-3), 1e-3);
    EXPECT_EQ(mc::safe_denominator(-1e-3), -1e-3);
    EXPECT_EQ(mc::safe_denominator(0.7), 0.7);
}

TEST(FoldProjective, NormAndStep) {
    EXPECT_DOUBLE_EQ(mc::norm2({3.0, 4.0}), 5.0);
    EXPECT_DOUBLE_EQ(mc::norm2({}), 0.0);
    // Squaring 1e300 directly would overflow, so the norm has to scale its input.
    EXPECT_DOUBLE_EQ(mc::norm2({1e300, 1e300}), std::sqrt(2.0) * 1e300);
    EXPECT_TRUE(std::isnan(mc::norm2({1.0, kNaN})));
    EXPECT_TRUE(std::isinf(mc::norm2({1.0, -INFINITY})));
    // Each entry moves by damping * residual / denominator: 1 + 0.5 * 0.5 / 0.25 = 2 and 2 + 0.5 *
    // (-1) / 2 = 1.75.
    const auto t = mc::jacobi_step({1.0, 2.0}, {0.5, -1.0}, {0.25, 2.0}, 0.5);
    EXPECT_DOUBLE_EQ(t[0], 2.0);
    EXPECT_DOUBLE_EQ(t[1], 1.75);
    EXPECT_THROW(mc::jacobi_step({1.0}, {1.0, 2.0}, {1.0}, 1.0), std::invalid_argument);
}

TEST(FoldEigen, ArgminRealFirstOnTiesAndNaNWins) {
    // Only real parts are compared. Entries 1 and 2 tie at -2, and the earlier one wins whatever
    // its imaginary part.
    EXPECT_EQ(mc::argmin_real({{1.0, 0.0}, {-2.0, 0.5}, {-2.0, -0.5}}), 1u);
    // The NaN is chosen over the smaller -5, so a broken spectrum shows up in the result.
    EXPECT_EQ(mc::argmin_real({{1.0, 0.0}, {kNaN, 0.0}, {-5.0, 0.0}}), 1u);
    EXPECT_THROW(mc::argmin_real({}), std::invalid_argument);
}

// The matrix comes as size, row offsets, column indices and values. The bound is the smallest
// diagonal entry minus the moduli of the other entries in its row.
TEST(FoldEigen, GershgorinBoundsEveryEigenvalue) {
    // [[1, 2], [0.5, -1]] in row form: lines give 1 - 2 = -1 and -1 - 0.5 = -1.5
    EXPECT_DOUBLE_EQ(mc::gershgorin_lower_bound(2, {0, 2, 4}, {0, 1, 0, 1}, {1.0, 2.0, 0.5, -1.0}),
                     -1.5);
    // duplicates summed: 0.5 + (-0.5) off-diagonal cancels
    EXPECT_DOUBLE_EQ(mc::gershgorin_lower_bound(1 + 1, {0, 3, 4}, {1, 0, 1, 1}, {0.5, 3.0, -0.5, 2.0}),
                     2.0);
    // Two rows need three offsets; below, column 5 does not exist in a 1 x 1 matrix.
    EXPECT_THROW(mc::gershgorin_lower_bound(2, {0, 1}, {0}, {1.0}), std::invalid_argument);
    EXPECT_THROW(mc::gershgorin_lower_bound(1, {0, 1}, {5}, {1.0}), std::invalid_argument);
}

/*
 * Checks closed-form rotations by a generator A, the energy along the angle, the search for its
 * lowest angle and the test of a generator's form. Operators are built in a map-based Majorana
 * algebra: mode and ladder make the factors, mul, add and scale combine them, and rows converts
 * the result for the library. Sums that cancel stay in the map as zero or rounding entries, so
 * norms and rows go through dropped first. The angle search takes its polynomial root finder as an
 * argument, and test_roots fills that place here.
 */
#include "tesvar/core/bralen_rotation/rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace br = tesvar::core::bralen_rotation;
using br::Complex;
using br::MajoranaRow;

namespace {

// Enough digits to give the double nearest to pi; several checks below compare against it exactly.
constexpr double kPi = 3.141592653589793;

// ---- a small host Majorana algebra, written independently for these checks ----

using Op = std::map<std::pair<std::uint64_t, std::uint64_t>, Complex>;  // (hi, lo) -> c

// Mode m is bit m of lo below 64 and bit m - 64 of hi above that, so m must stay within 0 to 127
// for the shifts to be defined.
bool has(std::uint64_t lo, std::uint64_t hi, int m) {
    return m < 64 ? ((lo >> m) & 1u) : ((hi >> (m - 64)) & 1u);
}

// gamma_a gamma_b = (-1)^(#pairs p in a, q in b, p > q) gamma_(a xor b), counted mode by mode.
Op mul(const Op& a, const Op& b) {
    Op out;
    for (const auto& [ka, ca] : a) {
        for (const auto& [kb, cb] : b) {
            int swaps = 0;
            for (int q = 0; q < 128; ++q) {
                // Op keys are (hi, lo) while has takes (lo, hi), hence second before first.
                if (!has(kb.second, kb.first, q)) continue;
                // Counts the modes of a that b's mode q must pass. For a = b = {0, 1}, q = 0
                // passes mode 1 and q = 1 passes none: one swap, so (g0 g1)^2 = -1.
                for (int p = q + 1; p < 128; ++p) swaps += has(ka.second, ka.first, p);
            }
            const std::pair<std::uint64_t, std::uint64_t> k{ka.first ^ kb.first,
                                                            ka.second ^ kb.second};
            // Several pairs of monomials can share one xor key, so their contributions are summed.
            // Terms that cancel leave an entry near or at zero.
            out[k] += (swaps % 2 ? -1.0 : 1.0) * ca * cb;
        }
    }
    return out;
}
// Returns a + wb * b. A weight of -1 makes it a difference, which is how commutators and the
// comparisons below are formed.
Op add(const Op& a, const Op& b, Complex wb = 1.0) {
    Op out = a;
    for (const auto& [k, c] : b) out[k] += wb * c;
    return out;
}
Op scale(const Op& a, Complex w) {
    Op out;
    for (const auto& [k, c] : a) out[k] = w * c;
    return out;
}
// The order is xA - Ax, so nested calls with the generator on the right build the powers ad^n h.
Op comm(const Op& x, const Op& a) { return add(mul(x, a), mul(a, x), -1.0); }
double l1(const Op& a) {
    double s = 0.0;
    for (const auto& kv : a) s += std::abs(kv.second);
    return s;
}
// One of the two words is zero and the other holds the bit. The conditionals also keep each shift
// count within 0 to 63.
Op mode(int m) {
    return Op{{{m < 64 ? 0u : (std::uint64_t{1} << (m - 64)), m < 64 ? (std::uint64_t{1} << m) : 0u},
               1.0}};
}
// a_p^dagger = (g_2p - i g_2p+1)/2, a_p = (g_2p + i g_2p+1)/2.
Op ladder(int p, bool creation) {
    const Complex i(0.0, 1.0);
    return add(scale(mode(2 * p), 0.5), scale(mode(2 * p + 1), creation ? -0.5 * i : 0.5 * i));
}
// Starts from the identity and multiplies on the right, so the first listed operator ends up
// leftmost and an empty list gives the identity.
Op product(const std::vector<std::pair<int, bool>>& term) {
    Op out{{{0u, 0u}, 1.0}};
    for (const auto& [p, cr] : term) out = mul(out, ladder(p, cr));
    return out;
}
Op dropped(const Op& a) {
    Op out;
    for (const auto& [k, c] : a) {
        if (std::abs(c) > 1e-12) out[k] = c;
    }
    return out;
}
// Swaps each (hi, lo) key back into the row's (lo, hi) order; negligible entries are removed
// first.
std::vector<MajoranaRow> rows(const Op& a) {
    std::vector<MajoranaRow> out;
    for (const auto& [k, c] : dropped(a)) out.push_back({k.second, k.first, c});
    return out;
}

// tau - tau^dagger for tau = a_a^dagger a_b^dagger a_j a_i, and the single a_a^dagger a_i - h.c.
Op double_gen(int a, int b, int i, int j) {
    // The second product is the first one reversed with creation and annihilation exchanged, which
    // is its adjoint. Subtracting it makes the result anti-Hermitian.
    return add(product({{a, true}, {b, true}, {j, false}, {i, false}}),
               product({{i, true}, {j, true}, {b, false}, {a, false}}), -1.0);
}
Op single_gen(int a, int i) {
    return add(product({{a, true}, {i, false}}), product({{i, true}, {a, false}}), -1.0);
}

// Every monomial over the given modes (all subsets).
std::vector<Op> monomials_on(const std::vector<int>& modes) {
    std::vector<Op> out;
    // Bit k of s selects modes[k]. Counting starts at 1 because the empty subset is the identity,
    // which commutes with any generator; five modes give 31 monomials.
    for (unsigned s = 1; s < (1u << modes.size()); ++s) {
        Op m{{{0u, 0u}, 1.0}};
        for (std::size_t k = 0; k < modes.size(); ++k) {
            if (s & (1u << k)) m = mul(m, mode(modes[k]));
        }
        out.push_back(dropped(m));
    }
    return out;
}

// The class of a monomial: S = A [h, A] A vanishes (1) or equals [h, A] (4).
int rotation_class(const Op& h, const Op& a) {
    // For A^3 = -A, expanding the triple commutator gives ad^3 h = -[h, A] - 3S. So S = 0 yields
    // -1 times the commutator and S = [h, A] yields -4 times, which is where the class numbers
    // come from.
    const Op cm = dropped(comm(h, a));
    const Op s = dropped(mul(mul(a, cm), a));
    // Tested first, so a monomial that commutes with A, with S and commutator both zero, counts as
    // class 1. A result of 0 means neither relation holds.
    if (l1(s) <= 1e-10) return 1;
    if (l1(dropped(add(s, cm, -1.0))) <= 1e-10) return 4;
    return 0;
}

// Durand-Kerner roots, coefficients highest power first.
std::vector<Complex> test_roots(const std::vector<double>& c) {
    // The degree is one less than the number of coefficients, so c must hold at least one, and
    // c[0] must be nonzero because p divides by it.
    const std::size_t n = c.size() - 1;
    std::vector<Complex> z(n);
    // Powers of one complex number give distinct starting points that are not all real; the update
    // divides by their differences.
    for (std::size_t k = 0; k < n; ++k) z[k] = std::pow(Complex(0.4, 0.9), double(k));
    // Horner evaluation of the polynomial scaled to leading coefficient 1, the form the root
    // update needs.
    auto p = [&](Complex x) {
        Complex r = 0.0;
        for (double ci : c) r = r * x + ci / c[0];
        return r;
    };
    for (int it = 0; it < 2000; ++it) {
        for (std::size_t k = 0; k < n; ++k) {
            Complex d = 1.0;
            for (std::size_t m = 0; m < n; ++m) {
                if (m != k) d *= z[k] - z[m];
            }
            // Updated in place, so later roots in the same sweep already use the new value.
            z[k] -= p(z[k]) / d;
        }
    }
    for (Complex& x : z) {
        // Rounding can leave a small imaginary part on a real root. Setting it to zero keeps the
        // root from being refused by candidate_angles, whose limit is tighter.
        if (std::fabs(x.imag()) < 1e-9) x = Complex(x.real(), 0.0);
    }
    return z;
}

// The derivative of the energy by the angle, written out by hand so that br::energy and
// br::quartic can both be checked against it.
double slope(const br::EnergyCoefficients& e, double th) {
    return std::cos(th) * e.e11 + std::sin(th) * e.e21 + std::cos(2 * th) * e.e14 +
           0.5 * std::sin(2 * th) * e.e24;
}

}  // namespace

// ---- rotation classes and the closed form --------------------------------------

TEST(RotationClass, SinglesAndDoublesGiveClassOneOrFourOnTheirModes) {
    struct Case {
        const char* name;
        Op gen;
        std::vector<int> modes;
    };
    const std::vector<Case> cases = {
        {"single 2<-0", single_gen(2, 0), {0, 1, 4, 5, 6}},
        {"single 3<-1", single_gen(3, 1), {2, 3, 6, 7, 0}},
        {"double 2,3<-0,1", double_gen(2, 3, 0, 1), {0, 1, 2, 3, 4, 5, 6, 7}},
        {"double 5,2<-0,3", double_gen(5, 2, 0, 3), {0, 1, 4, 5, 6, 7, 10, 11}},
    };
    for (const Case& c : cases) {
        std::map<int, int> seen;
        for (const Op& h : monomials_on(c.modes)) {
            const int alpha = rotation_class(h, c.gen);
            ASSERT_TRUE(alpha == 1 || alpha == 4) << c.name;
            // ad^3 h = -alpha ad h: the identity the closed form rests on.
            const Op d1 = comm(h, c.gen);
            const Op d3 = comm(comm(d1, c.gen), c.gen);
            EXPECT_LE(l1(dropped(add(d3, d1, alpha))), 1e-12) << c.name;
            // Monomials that commute with the generator fall into class 1 by default, so only
            // those that really move are counted.
            if (l1(dropped(d1)) > 0) ++seen[alpha];
        }
        EXPECT_GT(seen[1], 0) << c.name;
        // Only the doubles, recognised by the first letter of the name, must show class 4 as well;
        // singles need only show class 1.
        if (c.name[0] == 'd') {
            EXPECT_GT(seen[4], 0) << c.name;
        }
    }
}

TEST(RotationWeights, MatchTheSeriesOfEachClass) {
    // With ad^3 = -alpha ad the series h + sum theta^n/n! ad^n h collapses to
    // h + a ad h + b ad^2 h.
    for (double th : {0.0, 0.3, -1.2, 2.5, kPi, -3.0}) {
        const br::RotationWeights w = br::rotation_weights(th);
        for (int alpha : {1, 4}) {
            double a = 0.0, b = 0.0, term = 1.0;
            for (int n = 1; n <= 60; ++n) {
                term *= th / n;
                // Odd powers reduce to ad and even ones to ad^2, each step of two adding a factor
                // -alpha. For alpha = 4, ad^5 = 16 ad and ad^6 = 16 ad^2.
                const double k = std::pow(-alpha, (n - 1) / 2);
                if (n % 2) {
                    a += term * k;
                } else {
                    b += term * std::pow(-alpha, (n - 2) / 2);
                }
            }
            // The sums tend to sin(th) and 1 - cos(th) for alpha 1, and to sin(2 th)/2 and (1 -
            // cos(2 th))/4 for alpha 4.
            EXPECT_NEAR(alpha == 1 ? w.a1 : w.a4, a, 1e-12) << th << " " << alpha;
            EXPECT_NEAR(alpha == 1 ? w.b1 : w.b4, b, 1e-12) << th << " " << alpha;
        }
    }
}

TEST(RotationWeights, ClosedFormEqualsLongSeriesOnMonomials) {
    const Op gen = double_gen(2, 3, 0, 1);
    const double th = 1.1;
    const br::RotationWeights w = br::rotation_weights(th);
    for (const Op& h : monomials_on({0, 1, 2, 5, 6})) {
        const int alpha = rotation_class(h, gen);
        const Op d1 = comm(h, gen);
        const Op d2 = comm(d1, gen);
        Op closed = add(add(h, d1, alpha == 1 ? w.a1 : w.a4), d2, alpha == 1 ? w.b1 : w.b4);
        Op series = h, cur = h;
        double term = 1.0;
        // cur holds ad^n h and term holds th^n/n!. Since ad^n grows at most like 2^n here, the
        // terms fall off like 2.2^n/n! and 40 of them leave only rounding error.
        for (int n = 1; n <= 40; ++n) {
            cur = comm(cur, gen);
            term *= th / n;
            series = add(series, cur, term);
        }
        EXPECT_LE(l1(dropped(add(closed, series, -1.0))), 1e-11);
    }
}

// ---- energy and its stationary points -------------------------------------------

TEST(Energy, QuarticIsScaledSlopeInHalfAngleTangent) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int rep = 0; rep < 20; ++rep) {
        const br::EnergyCoefficients e{u(rng), u(rng), u(rng), u(rng), u(rng)};
        const auto q = br::quartic(e);
        for (double t : {-3.0, -0.7, 0.0, 0.2, 1.5, 9.0}) {
            double poly = 0.0;
            for (double c : q) poly = poly * t + c;
            // t is tan(th/2), so finite t covers the open interval from -pi to pi. The end point
            // itself corresponds to infinite t and cannot appear as a root.
            const double th = 2.0 * std::atan(t);
            EXPECT_NEAR(poly, (1 + t * t) * (1 + t * t) * slope(e, th), 1e-9 * (1 + t * t * t * t));
            // The analytic slope is the slope of energy().
            const double h = 1e-6;
            // A central difference, whose error shrinks with h squared; 1e-6 balances that against
            // rounding in the subtraction.
            EXPECT_NEAR((br::energy(e, th + h) - br::energy(e, th - h)) / (2 * h), slope(e, th),
                        1e-7);
        }
    }
}

TEST(Energy, AtZeroIsTheOperatorsOwnValue) {
    const br::EnergyCoefficients e{-1.5, 2.0, 3.0, 4.0, 5.0};
    EXPECT_EQ(br::energy(e, 0.0), -1.5);
    // At pi the sines vanish and e21 enters through 1 - cos(pi) = 2, which gives the 2 * 4.0.
    EXPECT_NEAR(br::energy(e, kPi), -1.5 + 2 * 4.0, 1e-14);
}

TEST(AngleSearch, WrapIntoHalfOpenInterval) {
    const struct {
        double in, out;
    } table[] = {{0.0, 0.0}, {kPi, -kPi}, {-kPi, -kPi}, {1.0, 1.0}, {-1.0, -1.0},
                 {1.5 * kPi, -0.5 * kPi}, {-1.5 * kPi, 0.5 * kPi}, {2 * kPi, 0.0}};
    for (const auto& row : table) EXPECT_NEAR(br::wrap_angle(row.in), row.out, 1e-15) << row.in;
    // Pi and -pi are the same angle and must come out as exactly one number, -pi. Zero must keep
    // its positive sign.
    EXPECT_EQ(br::wrap_angle(kPi), -kPi);
    EXPECT_FALSE(std::signbit(br::wrap_angle(0.0)));
}

TEST(AngleSearch, CandidatesKeepOnlyRealRoots) {
    // The roots are tangents of half angles: 1 gives pi/2 and -1 gives -pi/2. An imaginary part of
    // 1e-10 is refused while 9e-11 passes, and 0 and pi come ahead of the roots.
    const auto c = br::candidate_angles(
        {Complex(1.0, 0.0), Complex(2.0, 1e-10), Complex(-1.0, 9e-11), Complex(0.0, -0.5)});
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], 0.0);
    EXPECT_EQ(c[1], kPi);
    EXPECT_DOUBLE_EQ(c[2], kPi / 2);
    EXPECT_DOUBLE_EQ(c[3], -kPi / 2);
}

TEST(AngleSearch, SelectionPrefersSmallAngleInsideTheBand) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // th and e run in parallel: e[k] is the energy at angle th[k].
    struct Row {
        std::vector<double> th, e;
        double want;
    };
    const std::vector<Row> rows = {
        {{0.0, -kPi, 1.0}, {0.0, 0.0, -1.0}, 1.0},            // plain minimum
        {{0.0, -kPi, 1.0}, {-1.0 + 5e-8, 0.5, -1.0}, 0.0},    // within the band: smaller |theta|
        {{0.0, -kPi, 1.0}, {-1.0 + 2e-7, 0.5, -1.0}, 1.0},    // outside the band
        {{0.0, -kPi, 0.5, -0.5}, {1.0, 1.0, 0.0, 0.0}, -0.5}, // +theta and -theta: the negative
        {{0.0, -kPi}, {0.0, 0.0}, 0.0},                      // flat
        {{0.0, -kPi, 0.3}, {0.0, nan, -1.0}, 0.3},           // a later NaN is passed over
    };
    for (const Row& r : rows) EXPECT_EQ(br::select_angle(r.th, r.e), r.want);
    // A NaN in the first place throws, unlike the later one in the table above.
    EXPECT_THROW(br::select_angle({0.0, -kPi}, {nan, -1.0}), std::domain_error);
}

TEST(AngleSearch, EdgeCasesOfTheQuartic) {
    int calls = 0;
    br::RootFinder counting = [&](const std::vector<double>& c) {
        ++calls;
        return test_roots(c);
    };
    // Flat: no root sought, 0 and -pi tie, 0 wins.
    EXPECT_EQ(br::optimal_angle({1.0, 0, 0, 0, 0}, counting), 0.0);
    EXPECT_EQ(calls, 0);
    // Only e21: 2 e21 t^3 + 2 e21 t, single real root 0.
    EXPECT_EQ(br::optimal_angle({0.0, 0, 0, -1.0, 0}, test_roots), -kPi);
    EXPECT_EQ(br::optimal_angle({0.0, 0, 0, 1.0, 0}, test_roots), 0.0);
    // A leading coefficient of exactly 1e-14 is dropped before the roots.
    std::vector<double> seen;
    br::RootFinder recording = [&](const std::vector<double>& c) {
        seen = c;
        return test_roots(c);
    };
    br::optimal_angle({0.0, 0.0, 1e-14, 1.0, 0.0}, recording);  // t^4 coefficient exactly 1e-14
    // Four coefficients mean a cubic: the leading one, e14 - e11, counted as zero. At 2e-14 it
    // survives and all five are passed.
    EXPECT_EQ(seen.size(), 4u);
    br::optimal_angle({0.0, 0.0, 2e-14, 1.0, 0.0}, recording);
    EXPECT_EQ(seen.size(), 5u);
}

TEST(AngleSearch, ResultIsTheGlobalMinimumOfTheCircle) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int rep = 0; rep < 200; ++rep) {
        const br::EnergyCoefficients e{u(rng), u(rng), u(rng), u(rng), u(rng)};
        const double th = br::optimal_angle(e, test_roots);
        EXPECT_GE(th, -kPi);
        EXPECT_LT(th, kPi);
        double scan = std::numeric_limits<double>::infinity();
        for (int k = 0; k < 20000; ++k) scan = std::min(scan, br::energy(e, -kPi + 2 * kPi * k / 20000));
        // The slack covers the band in which selection prefers a smaller angle over a slightly
        // lower energy.
        EXPECT_LE(br::energy(e, th), scan + 1e-7) << rep;
        // The comparison acts as a factor of 0 or 1 and switches the slope check off at -pi, which
        // is offered as a fixed candidate and not as a root.
        EXPECT_NEAR(slope(e, th) * (std::fabs(th + kPi) > 1e-12), 0.0, 1e-6) << rep;
    }
}

// ---- the generator's form --------------------------------------------------------

TEST(GeneratorForm, AcceptsAntiHermitianGeneratorsWithCubeMinusItself) {
    const Complex i(0.0, 1.0);
    struct Case {
        const char* name;
        Op gen;
        br::GeneratorForm want;
    };
    const Op d = double_gen(2, 3, 0, 1);
    const Op s = single_gen(2, 0);
    // Halving a double makes A^3 equal to -1/8 of it where -A is -1/2 of it, hence not_unit. An
    // imaginary number operator passes because n^2 = n gives (i n)^3 = -i n.
    const std::vector<Case> cases = {
        {"double", d, br::GeneratorForm::ok},
        {"double on other orbitals", double_gen(4, 5, 1, 0), br::GeneratorForm::ok},
        {"single", s, br::GeneratorForm::ok},
        {"single across the word boundary", single_gen(33, 1), br::GeneratorForm::ok},
        {"scaled double", scale(d, 0.5), br::GeneratorForm::not_unit},
        {"two doubles", add(d, double_gen(6, 7, 4, 5)), br::GeneratorForm::not_unit},
        {"excitation alone", product({{2, true}, {3, true}, {1, false}, {0, false}}),
         br::GeneratorForm::not_anti_hermitian},
        {"Hermitian single", add(product({{2, true}, {0, false}}), product({{0, true}, {2, false}})),
         br::GeneratorForm::not_anti_hermitian},
        {"single plus double", add(s, d), br::GeneratorForm::not_unit},
        {"imaginary number operator", scale(product({{0, true}, {0, false}}), i),
         br::GeneratorForm::ok},
        {"double with a shared index", double_gen(4, 2, 0, 2), br::GeneratorForm::ok},
        {"triple", add(product({{5, true}, {4, true}, {3, true}, {2, false}, {1, false}, {0, false}}),
                       product({{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {5, false}}),
                       -1.0),
         br::GeneratorForm::ok},
        {"odd ladder pair", add(product({{1, false}}), product({{1, true}}), -1.0),
         br::GeneratorForm::ok},
        {"real number operator", product({{0, true}, {0, false}}),
         br::GeneratorForm::not_anti_hermitian},
        {"twice the imaginary number operator", scale(product({{0, true}, {0, false}}), 2.0 * i),
         br::GeneratorForm::not_unit},
        // a unit single from 0 to (a_1 + a_2)/sqrt 2: A^3 = -A, but n_1 moves in both classes
        {"single in a rotated basis",
         scale(add(single_gen(1, 0), single_gen(2, 0)), 1.0 / std::sqrt(2.0)),
         br::GeneratorForm::mixes_classes},
    };
    for (const Case& c : cases) {
        // check_generator takes the rows of A and of A^3, so the cube is formed here with the
        // test's own algebra.
        const Op cube = mul(mul(c.gen, c.gen), c.gen);
        EXPECT_EQ(br::check_generator(rows(c.gen), rows(cube)), c.want) << c.name;
    }
    // The zero operator meets both conditions trivially and is accepted.
    EXPECT_EQ(br::check_generator({}, {}), br::GeneratorForm::ok);
    EXPECT_NE(std::string(br::describe(br::GeneratorForm::not_unit)).find("A^3 = -A"),
              std::string::npos);
}

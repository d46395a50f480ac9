// Closed-form rotation of Majorana monomials by one generator, and the exact
// search for the angle of lowest determinant energy.
//
// For an anti-Hermitian generator A with A^3 = -A (a unit single or double
// excitation generator, for one), every Majorana monomial h moves under
// e^(-theta A) h e^(theta A) as h + a(theta)[h, A] + b(theta)[[h, A], A], where
// (a, b) depends on the monomial's rotation class alpha (ad_A^3 h = -alpha
// ad_A h): class 1 gives (sin theta, 1 - cos theta), class 4 gives
// (sin 2theta / 2, sin^2 theta / 2).
// The determinant energy of the rotated operator is then a trigonometric
// polynomial with five coefficients, whose stationary points are the real
// roots of a quartic in t = tan(theta / 2).
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tesvar::core::bralen_rotation {

using Complex = std::complex<double>;

// Candidates whose energy lies within this of the lowest form the band from
// which the angle of smallest magnitude is taken.
inline constexpr double kEnergyBand = 1e-7;
// Leading quartic coefficients of magnitude at most this are dropped.
inline constexpr double kLeadingCut = 1e-14;
// A root of the quartic is real when its imaginary part is below this.
inline constexpr double kRealRootTol = 1e-10;
// Generator form checks (anti-Hermitian, A^3 = -A) allow this much L1 error.
inline constexpr double kGeneratorTol = 1e-8;

// ---- closed-form weights -------------------------------------------------------

// The weights (a, b) of the first and second commutator for both classes, from
// one evaluation of sin theta, cos theta and sin(theta + theta).
struct RotationWeights {
    double a1 = 0.0;  // sin theta
    double b1 = 0.0;  // 1 - cos theta
    double a4 = 0.0;  // 0.5 * sin 2theta
    double b4 = 0.0;  // (0.5 * sin theta) * sin theta
};
RotationWeights rotation_weights(double theta);

// ---- energy as a function of the angle -----------------------------------------

// e00: the determinant energy of h; e11, e14: of the rows of [h, A] whose parent
// monomial has class 1 or 4; e21, e24: the same for [[h, A], A].
struct EnergyCoefficients {
    double e00 = 0.0;
    double e11 = 0.0;
    double e14 = 0.0;
    double e21 = 0.0;
    double e24 = 0.0;
};

// e00 + sin(th) e11 + (1 - cos th) e21 + (0.5 sin 2th) e14 + (0.5 sin^2 th) e24,
// added left to right.
double energy(const EnergyCoefficients& e, double theta);

// (1 + t^2)^2 dE/dtheta in t = tan(theta/2), highest power first:
// [e14 - e11, 2(e21 - e24), -6 e14, 2(e21 + e24), e11 + e14].
std::array<double, 5> quartic(const EnergyCoefficients& e);

// Index of the first coefficient of magnitude above kLeadingCut; 5 when none.
std::size_t first_significant(const std::array<double, 5>& coeffs);

// ((theta + pi) mod 2pi) - pi with a floor modulo: the angle in [-pi, pi).
double wrap_angle(double theta);

// The unwrapped candidates: 0, pi, then 2 atan(Re t) for every root t whose
// imaginary part has magnitude below kRealRootTol, in root order.
std::vector<double> candidate_angles(const std::vector<Complex>& roots);

// Among the candidates whose energy is at most min + kEnergyBand, the one with
// the smallest (|theta|, theta); the first of equal keys. The minimum follows
// the interpreter's min(): a NaN first energy makes it NaN and empties the
// band, which raises std::domain_error.
double select_angle(const std::vector<double>& angles, const std::vector<double>& energies);

// Polynomial roots of coefficients given highest power first (at least two).
using RootFinder = std::function<std::vector<Complex>(const std::vector<double>&)>;

// The whole search: quartic, its real roots (found by `roots` on the
// coefficients from the first significant one on; not called when all are
// negligible), the candidates wrapped into [-pi, pi), their energies and the
// selection.
double optimal_angle(const EnergyCoefficients& e, const RootFinder& roots);

// ---- the generator's form -----------------------------------------------------

// One Majorana row: modes 0..63 in lo, 64..127 in hi, with its coefficient.
struct MajoranaRow {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    Complex c;
};

enum class GeneratorForm {
    ok,
    not_anti_hermitian,  // A^dagger != -A
    not_unit,            // A^3 != -A
    mixes_classes,       // a monomial moves in both rotation classes
};

// Whether the closed form is exact for `generator` (distinct monomials, as a
// canonical merge leaves them), given its merged cube A^3: anti-Hermitian and
// A^3 = -A, each within kGeneratorTol times max(1, L1 norm of A) in L1 norm,
// and every Majorana monomial in one rotation class (within the same bound;
// checked for generators on at most 14 modes, a triple's 12 included).
// That is all the closed form needs, whatever the ranks of the monomials.
GeneratorForm check_generator(const std::vector<MajoranaRow>& generator,
                              const std::vector<MajoranaRow>& cube);

// A sentence for the error raised on a form other than ok.
const char* describe(GeneratorForm form);

}  // namespace tesvar::core::bralen_rotation

#include "tesvar/core/bralen_rotation.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

namespace tesvar::core::bralen_rotation {

namespace {

constexpr double kPi = 3.141592653589793;

// Python's float modulo: the result takes the sign of the divisor.
double floor_mod(double x, double y) {
    double r = std::fmod(x, y);
    if (r != 0.0) {
        if ((y < 0.0) != (r < 0.0)) r += y;
    } else {
        r = std::copysign(0.0, y);
    }
    return r;
}

int mode_count(const MajoranaRow& r) {
    return __builtin_popcountll(r.lo) + __builtin_popcountll(r.hi);
}

}  // namespace

RotationWeights rotation_weights(double theta) {
    const double st = std::sin(theta);
    const double ct = std::cos(theta);
    const double s2 = std::sin(theta + theta);
    RotationWeights w;
    w.a1 = st;
    w.b1 = 1.0 - ct;
    w.a4 = 0.5 * s2;
    w.b4 = (0.5 * st) * st;
    return w;
}

double energy(const EnergyCoefficients& e, double th) {
    const double s = std::sin(th);
    double r = e.e00 + s * e.e11;
    r = r + (1.0 - std::cos(th)) * e.e21;
    r = r + (0.5 * std::sin(2.0 * th)) * e.e14;
    r = r + (0.5 * (s * s)) * e.e24;
    return r;
}

std::array<double, 5> quartic(const EnergyCoefficients& e) {
    return {e.e14 - e.e11, 2.0 * (e.e21 - e.e24), -6.0 * e.e14, 2.0 * (e.e21 + e.e24),
            e.e11 + e.e14};
}

std::size_t first_significant(const std::array<double, 5>& coeffs) {
    for (std::size_t i = 0; i < coeffs.size(); ++i) {
        if (std::fabs(coeffs[i]) > kLeadingCut) return i;
    }
    return coeffs.size();
}

double wrap_angle(double theta) {
    return floor_mod(theta + kPi, 2.0 * kPi) - kPi;
}

std::vector<double> candidate_angles(const std::vector<Complex>& roots) {
    std::vector<double> out{0.0, kPi};
    for (const Complex& t : roots) {
        if (std::fabs(t.imag()) < kRealRootTol) out.push_back(2.0 * std::atan(t.real()));
    }
    return out;
}

double select_angle(const std::vector<double>& angles, const std::vector<double>& energies) {
    if (angles.empty() || angles.size() != energies.size()) {
        throw std::invalid_argument("select_angle: one energy per candidate angle is needed");
    }
    double emin = energies[0];
    for (std::size_t i = 1; i < energies.size(); ++i) {
        if (energies[i] < emin) emin = energies[i];
    }
    const double limit = emin + kEnergyBand;
    bool found = false;
    double best = 0.0;
    for (std::size_t i = 0; i < angles.size(); ++i) {
        if (!(energies[i] <= limit)) continue;
        const double th = angles[i];
        if (!found) {
            best = th;
            found = true;
            continue;
        }
        const double ab = std::fabs(th);
        const double bb = std::fabs(best);
        if (ab < bb || (ab == bb && th < best)) best = th;
    }
    if (!found) {
        throw std::domain_error(
            "the determinant energy of the rotated operator is not a number; "
            "check the operator for non-finite coefficients");
    }
    return best;
}

double optimal_angle(const EnergyCoefficients& e, const RootFinder& roots) {
    const std::array<double, 5> coeffs = quartic(e);
    const std::size_t first = first_significant(coeffs);
    std::vector<Complex> r;
    if (first < coeffs.size()) {
        r = roots(std::vector<double>(coeffs.begin() + static_cast<std::ptrdiff_t>(first),
                                      coeffs.end()));
    }
    std::vector<double> cand = candidate_angles(r);
    std::vector<double> es;
    es.reserve(cand.size());
    for (double& th : cand) {
        th = wrap_angle(th);
        es.push_back(energy(e, th));
    }
    return select_angle(cand, es);
}

GeneratorForm check_generator(const std::vector<MajoranaRow>& generator,
                              const std::vector<MajoranaRow>& cube) {
    if (generator.empty()) return GeneratorForm::ok;
    // Both residuals scale with the generator; a unit one has L1 norm near 1.
    double scale = 1.0;
    for (const MajoranaRow& r : generator) scale += std::abs(r.c);
    const double tol = kGeneratorTol * std::max(1.0, scale - 1.0);
    double skew = 0.0;
    for (const MajoranaRow& r : generator) {
        // (gamma_S)^dagger = (-1)^(k(k-1)/2) gamma_S for a monomial of k modes.
        const int k = mode_count(r);
        const double sign = (k * (k - 1) / 2) % 2 == 0 ? 1.0 : -1.0;
        skew += std::abs(std::conj(r.c) * sign + r.c);
    }
    if (skew > tol) return GeneratorForm::not_anti_hermitian;

    std::map<std::pair<std::uint64_t, std::uint64_t>, Complex> residual;
    for (const MajoranaRow& r : cube) residual[{r.hi, r.lo}] += r.c;
    for (const MajoranaRow& r : generator) residual[{r.hi, r.lo}] += r.c;
    double l1 = 0.0;
    for (const auto& kv : residual) l1 += std::abs(kv.second);
    if (l1 > tol) return GeneratorForm::not_unit;
    return GeneratorForm::ok;
}

const char* describe(GeneratorForm form) {
    switch (form) {
        case GeneratorForm::ok:
            return "the generator is anti-Hermitian with A^3 = -A";
        case GeneratorForm::not_anti_hermitian:
            return "the closed-form rotation needs an anti-Hermitian generator "
                   "(A^dagger = -A), such as {tau: 1, tau^dagger: -1}; this one is not";
        case GeneratorForm::not_unit:
            return "the closed-form rotation needs a generator with A^3 = -A, "
                   "such as {tau: 1, tau^dagger: -1}; this one is anti-Hermitian but "
                   "A^3 != -A (scale the angle, not the generator)";
    }
    return "unknown generator form";
}

}  // namespace tesvar::core::bralen_rotation

/*
 * Finds the rotation angle that minimizes a determinant energy given in closed trigonometric form,
 * and tests whether a Majorana generator fits that form. The angle search turns the stationarity
 * condition into a quartic in tan(theta/2), gets its roots from a caller-supplied finder, and
 * compares the energies at the resulting angles. The generator test runs from cheap to costly:
 * anti-Hermiticity, then A^3 = -A using a cube the caller supplies, then the enumeration of
 * rotation classes. Its first failure decides the returned form, which can be turned into a
 * message.
 */
#include "tesvar/core/bralen_rotation/rotation.hpp"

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
    // fmod takes the sign of x, so a nonzero remainder of the wrong sign is shifted by one
    // divisor: for x = -1 and y = 3, -1 becomes 2.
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

// Majorana operators as sums of monomials keyed by (high word, low word).
using Op = std::map<std::pair<std::uint64_t, std::uint64_t>, Complex>;

// gamma_a gamma_b = (-1)^phi gamma_(a xor b), phi the pairs (p in a, q in b, p > q).
bool swap_parity(std::uint64_t alo, std::uint64_t ahi, std::uint64_t blo, std::uint64_t bhi) {
    int phi = 0;
    for (std::uint64_t x = blo; x != 0; x &= x - 1) {
        const int q = __builtin_ctzll(x);
        // All modes of a's high word lie above any q in b's low word, so they count in full. The q
        // < 63 test avoids a shift by 64, which is undefined.
        phi += __builtin_popcountll(ahi) + (q < 63 ? __builtin_popcountll(alo >> (q + 1)) : 0);
    }
    for (std::uint64_t x = bhi; x != 0; x &= x - 1) {
        const int q = __builtin_ctzll(x);
        phi += q < 63 ? __builtin_popcountll(ahi >> (q + 1)) : 0;
    }
    return (phi & 1) != 0;
}

// Keys combine by XOR because a mode present in both factors squares to one. Entries that cancel
// stay in the map with a zero or tiny value, so callers measure the L1 norm instead of testing for
// emptiness.
Op product(const Op& a, const Op& b) {
    Op out;
    for (const auto& [ka, ca] : a) {
        for (const auto& [kb, cb] : b) {
            const Complex v = ca * cb;
            out[{ka.first ^ kb.first, ka.second ^ kb.second}] +=
                swap_parity(ka.second, ka.first, kb.second, kb.first) ? -v : v;
        }
    }
    return out;
}

double l1_difference(const Op& a, const Op& b) {
    Op d = a;
    for (const auto& [k, c] : b) d[k] -= c;
    double s = 0.0;
    for (const auto& kv : d) s += std::abs(kv.second);
    return s;
}

// Whether every monomial gamma_T moves in one rotation class. With A = C + B,
// C the part of A that commutes with gamma_T and B the part that anticommutes,
// [gamma_T, A] = -2 B gamma_T and A [gamma_T, A] A = -2 A B (C - B) gamma_T:
// the class is 1 when A B (C - B) vanishes and 4 when it equals B. B depends
// on T only through the overlaps of T with the generator's monomials and the
// parity of T's size, so the modes of the generator and one more suffice.
// Supports of more than kMaxCheckedModes modes are not enumerated.
constexpr int kMaxCheckedModes = 14;
bool classes_pure(const std::vector<MajoranaRow>& generator, double tol) {
    std::uint64_t slo = 0, shi = 0;
    for (const MajoranaRow& r : generator) {
        slo |= r.lo;
        shi |= r.hi;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> modes;
    // x & (~x + 1) isolates the lowest set bit, so each entry is a one-mode mask with the other
    // word zero.
    for (std::uint64_t x = slo; x != 0; x &= x - 1) modes.push_back({x & (~x + 1), 0});
    for (std::uint64_t x = shi; x != 0; x &= x - 1) modes.push_back({0, x & (~x + 1)});
    if (static_cast<int>(modes.size()) > kMaxCheckedModes) return true;
    Op a;
    for (const MajoranaRow& r : generator) a[{r.hi, r.lo}] += r.c;
    std::map<std::vector<bool>, bool> seen;
    for (std::uint64_t sub = 0; sub < (1ULL << modes.size()); ++sub) {
        std::uint64_t tlo = 0, thi = 0;
        for (std::size_t i = 0; i < modes.size(); ++i) {
            if ((sub >> i) & 1ULL) {
                tlo |= modes[i].first;
                thi |= modes[i].second;
            }
        }
        // extra = 1 stands for one mode of T outside the generator's support: it flips the parity
        // of T's size and leaves every overlap alone.
        for (int extra = 0; extra < 2; ++extra) {
            const int t = __builtin_popcountll(tlo) + __builtin_popcountll(thi) + extra;
            std::vector<bool> anti;
            for (const MajoranaRow& r : generator) {
                const int overlap = __builtin_popcountll(tlo & r.lo) + __builtin_popcountll(thi & r.hi);
                // Swapping gamma_T and gamma_S gives the sign (-1)^(|T||S| - overlap). With one
                // mode in T, shared with a two-mode S, 1 * 2 - 1 is odd, so they anticommute.
                anti.push_back(((t * mode_count(r) - overlap) & 1) != 0);
            }
            // The split into B and C depends only on this pattern, so a repeated pattern needs no
            // second pair of operator products.
            if (!seen.emplace(anti, true).second) continue;
            Op b, c_minus_b;
            for (std::size_t k = 0; k < generator.size(); ++k) {
                const MajoranaRow& r = generator[k];
                if (anti[k]) {
                    b[{r.hi, r.lo}] += r.c;
                    c_minus_b[{r.hi, r.lo}] -= r.c;
                } else {
                    c_minus_b[{r.hi, r.lo}] += r.c;
                }
            }
            if (b.empty()) continue;
            const Op m = product(product(a, b), c_minus_b);
            // Being far from both zero and B means this gamma_T has parts in both classes.
            if (l1_difference(m, Op{}) > tol && l1_difference(m, b) > tol) return false;
        }
    }
    return true;
}

}  // namespace

// a1 and b1 weight the class 1 terms, a4 and b4 the class 4 terms. They are the same functions of
// the angle that multiply e11, e21, e14 and e24 in energy(), so the two must change together.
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

// Coefficients, highest power first, of dE/dtheta times (1 + t^2)^2 with t = tan(theta/2). For
// example, cos(2 theta) becomes 1 - 6t^2 + t^4, which puts e14 into the first, third and last
// entries. Any change to energy() must be carried over here.
std::array<double, 5> quartic(const EnergyCoefficients& e) {
    return {e.e14 - e.e11, 2.0 * (e.e21 - e.e24), -6.0 * e.e14, 2.0 * (e.e21 + e.e24),
            e.e11 + e.e14};
}

// Returns 5, the array size, when no coefficient exceeds the cut; optimal_angle then skips the
// root finder.
std::size_t first_significant(const std::array<double, 5>& coeffs) {
    for (std::size_t i = 0; i < coeffs.size(); ++i) {
        if (std::fabs(coeffs[i]) > kLeadingCut) return i;
    }
    return coeffs.size();
}

// The angle pi maps to -pi, since 2 pi modulo 2 pi is zero.
double wrap_angle(double theta) {
    return floor_mod(theta + kPi, 2.0 * kPi) - kPi;
}

// t = tan(theta/2) has no finite value at pi, so that angle is listed outright; this also covers a
// root lost when small leading coefficients are dropped. Zero keeps the unrotated state among the
// choices.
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
    // Energies within the band count as equal, so rounding noise does not decide between
    // equivalent angles.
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
        // The smaller rotation wins, and at equal size the negative one: of 0.5 and -0.5, the
        // result is -0.5.
        if (ab < bb || (ab == bb && th < best)) best = th;
    }
    // Comparisons with NaN are false, so a NaN first energy stays in emin and no angle passes the
    // band test.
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
        // Dropping negligible leading coefficients lowers the degree handed to the finder.
        r = roots(std::vector<double>(coeffs.begin() + static_cast<std::ptrdiff_t>(first),
                                      coeffs.end()));
    }
    std::vector<double> cand = candidate_angles(r);
    std::vector<double> es;
    es.reserve(cand.size());
    // Wrapping in place makes the returned angle exactly the one whose energy was evaluated.
    // Maxima are stationary points too, so the energies must decide.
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
    // scale started at 1, so scale - 1 is the L1 norm: a norm of 5 allows five times
    // kGeneratorTol, while norms below 1 use it unscaled.
    const double tol = kGeneratorTol * std::max(1.0, scale - 1.0);
    double skew = 0.0;
    for (const MajoranaRow& r : generator) {
        // (gamma_S)^dagger = (-1)^(k(k-1)/2) gamma_S for a monomial of k modes.
        const int k = mode_count(r);
        const double sign = (k * (k - 1) / 2) % 2 == 0 ? 1.0 : -1.0;
        // The term vanishes for a real coefficient on two modes (sign -1) or an imaginary one on
        // four modes (sign +1).
        skew += std::abs(std::conj(r.c) * sign + r.c);
    }
    if (skew > tol) return GeneratorForm::not_anti_hermitian;

    std::map<std::pair<std::uint64_t, std::uint64_t>, Complex> residual;
    for (const MajoranaRow& r : cube) residual[{r.hi, r.lo}] += r.c;
    // Adding A to its cube leaves zero exactly when A^3 = -A; summing by key also combines
    // repeated rows.
    for (const MajoranaRow& r : generator) residual[{r.hi, r.lo}] += r.c;
    double l1 = 0.0;
    for (const auto& kv : residual) l1 += std::abs(kv.second);
    if (l1 > tol) return GeneratorForm::not_unit;
    if (!classes_pure(generator, tol)) return GeneratorForm::mixes_classes;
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
        case GeneratorForm::mixes_classes:
            return "the closed-form rotation needs every monomial to move in one rotation "
                   "class of the generator; this one is anti-Hermitian with A^3 = -A, but "
                   "mixes the classes within a monomial (a single or double in a rotated "
                   "orbital basis, for one)";
    }
    return "unknown generator form";
}

}  // namespace tesvar::core::bralen_rotation

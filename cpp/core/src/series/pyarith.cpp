/*
 * Computes the magnitude of a complex number and the double nearest to n!, with Python's results
 * and overflow errors. The factorial is multiplied out exactly in 32-bit limbs and rounded once at
 * the end, so no error builds up along the way.
 */
#include "tesvar/core/series/pyarith.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tesvar::core::series {

double py_abs(Complex c) {
    const double re = c.real();
    const double im = c.imag();
    if (!std::isfinite(re) || !std::isfinite(im)) {
        // An infinite part wins over a NaN in the other part, so both parts are tested for
        // infinity before NaN is returned.
        if (std::isinf(re)) return std::fabs(re);
        if (std::isinf(im)) return std::fabs(im);
        return std::nan("");
    }
    const double r = std::hypot(re, im);
    // Two finite parts can still overflow: 1.5e308 in both has a magnitude above the double range.
    if (!std::isfinite(r)) throw std::overflow_error("absolute value too large");
    return r;
}

namespace {

// Little-endian base-2^32 natural number, just enough for n!.
using Limbs = std::vector<std::uint32_t>;
constexpr double kLimbBase = 4294967296.0;  // 2^32

void multiply_small(Limbs& x, std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& limb : x) {
        // This cannot overflow: (2^32 - 1)^2 plus a carry of at most 2^32 - 1 stays below 2^64.
        const std::uint64_t v = static_cast<std::uint64_t>(limb) * m + carry;
        limb = static_cast<std::uint32_t>(v);
        carry = v >> 32;
    }
    if (carry != 0) x.push_back(static_cast<std::uint32_t>(carry));
}

// Needs a nonzero top limb. multiply_small keeps it so for m >= 1, as it appends a limb only for a
// nonzero carry.
int bit_length(const Limbs& x) {
    int top = 31;
    while (top >= 0 && ((x.back() >> top) & 1u) == 0) --top;
    return static_cast<int>((x.size() - 1) * 32) + top + 1;
}

bool bit(const Limbs& x, int i) { return ((x[i / 32] >> (i % 32)) & 1u) != 0; }

// Round-half-to-even conversion, as int -> float does it.
double to_double(const Limbs& x) {
    const int nbits = bit_length(x);
    if (nbits <= 53) {
        double v = 0.0;
        for (std::size_t i = x.size(); i-- > 0;) v = v * kLimbBase + x[i];
        return v;
    }
    const int drop = nbits - 53;
    std::uint64_t mant = 0;
    for (int i = nbits - 1; i >= drop; --i) mant = (mant << 1) | (bit(x, i) ? 1u : 0u);
    const bool half = bit(x, drop - 1);
    bool sticky = false;
    for (int i = drop - 2; i >= 0 && !sticky; --i) sticky = bit(x, i);
    // A tie (half set, sticky clear) goes to the even mantissa: 5 rises to 6, 4 stays. A carry up
    // to 2^53 is still exact as a double.
    if (half && (sticky || (mant & 1u))) ++mant;
    const double v = std::ldexp(static_cast<double>(mant), drop);
    if (!std::isfinite(v)) throw std::overflow_error("int too large to convert to float");
    return v;
}

}  // namespace

double factorial_as_double(long long n) {
    if (n < 0) throw std::domain_error("factorial() not defined for negative values");
    // Refuse before building a huge number.
    if (n > kMaxFactorialAsDouble) throw std::overflow_error("int too large to convert to float");
    Limbs x{1};
    for (long long k = 2; k <= n; ++k) multiply_small(x, static_cast<std::uint32_t>(k));
    return to_double(x);
}

double inverse_factorial(long long n) { return 1.0 / factorial_as_double(n); }

}  // namespace tesvar::core::series

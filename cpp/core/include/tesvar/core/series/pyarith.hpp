// Floating-point arithmetic exactly as CPython performs it on float and complex
// objects, so native series sums reproduce the interpreter's results bit for bit.
#pragma once

#include "tesvar/core/common/fermion.hpp"

namespace tesvar::core::series {

// Largest n whose n! is a finite double (171! overflows).
inline constexpr long long kMaxFactorialAsDouble = 170;

// float * complex: the float is promoted to (f, 0.0) and multiplied in full,
// (f*re - 0.0*im, f*im + 0.0*re), which differs from f*re alone in signed
// zeros and infinities. Inline: the kernel's series call it once per term.
inline Complex py_mul(double f, Complex c) {
    return {f * c.real() - 0.0 * c.imag(), f * c.imag() + 0.0 * c.real()};
}

// complex + complex (a float or int operand enters as (x, 0.0)).
inline Complex py_add(Complex a, Complex b) { return {a.real() + b.real(), a.imag() + b.imag()}; }

// abs(complex): an infinite part wins over NaN; a finite value whose modulus
// overflows throws std::overflow_error("absolute value too large").
double py_abs(Complex c);

// float(math.factorial(n)), correctly rounded; throws
// std::overflow_error("int too large to convert to float") when it does not fit
// a double (n > kMaxFactorialAsDouble) and std::domain_error for negative n.
double factorial_as_double(long long n);

// 1.0 / math.factorial(n), the weight of the n-th order of a BCH series.
double inverse_factorial(long long n);

}  // namespace tesvar::core::series

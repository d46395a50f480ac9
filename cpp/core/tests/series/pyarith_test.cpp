/*
 * Checks arithmetic helpers that have to reproduce CPython results: a real times a complex number,
 * the complex modulus, and factorials with their reciprocals. Finite results are compared exactly,
 * because a difference in the last bit or in the sign of a zero already counts as a mismatch.
 */
#include "tesvar/core/series/pyarith.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ts = tesvar::core::series;
using tesvar::core::Complex;

TEST(PyArith, ProductKeepsInterpreterSignedZeros) {
    // 2.0 * complex(-0.0, 1.0) is (-0.0 - 0.0, 2.0) = (-0.0, 2.0) in CPython;
    // 2.0 * complex(1.0, -0.0) is (2.0, -0.0 + 0.0) = (2.0, 0.0).
    Complex a = ts::py_mul(2.0, Complex(-0.0, 1.0));
    EXPECT_EQ(a.real(), 0.0);
    // -0.0 == 0.0 holds, so only signbit can tell the two apart.
    EXPECT_TRUE(std::signbit(a.real()));
    EXPECT_EQ(a.imag(), 2.0);
    Complex b = ts::py_mul(2.0, Complex(1.0, -0.0));
    EXPECT_EQ(b.real(), 2.0);
    EXPECT_FALSE(std::signbit(b.imag()));
    // An infinite part turns the other one into NaN through 0.0 * inf.
    Complex c = ts::py_mul(1.0, Complex(std::numeric_limits<double>::infinity(), 1.0));
    EXPECT_TRUE(std::isnan(c.imag()));
}

TEST(PyArith, AbsFollowsInterpreterRules) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    EXPECT_EQ(ts::py_abs(Complex(3.0, -4.0)), 5.0);
    // An infinite part decides the modulus even when the other part is NaN.
    EXPECT_EQ(ts::py_abs(Complex(nan, -inf)), inf);
    EXPECT_EQ(ts::py_abs(Complex(-inf, nan)), inf);
    EXPECT_TRUE(std::isnan(ts::py_abs(Complex(nan, 1.0))));
    // Both parts are finite, but the modulus is about 2.1e308, beyond the largest double. That
    // must raise an error, not return infinity.
    EXPECT_THROW(ts::py_abs(Complex(1.5e308, 1.5e308)), std::overflow_error);
}

TEST(PyArith, InverseFactorialMatchesExactFactorialRounded) {
    // 1.0 / math.factorial(n) as the interpreter computes it.
    struct Case {
        long long n;
        double expected;
    };
    // Hexadecimal literals state each double bit for bit. For large n the factorial is itself
    // rounded before the division, so the expected value carries two roundings.
    const Case cases[] = {
        {0, 0x1.0p+0},
        {1, 0x1.0p+0},
        {3, 0x1.5555555555555p-3},
        {6, 0x1.6c16c16c16c17p-10},
        {13, 0x1.6124613a86d09p-33},
        {18, 0x1.6827863b97d97p-53},
        {19, 0x1.2f49b46814157p-57},
        {20, 0x1.e542ba4020225p-62},
        {21, 0x1.71b8ef6dcf572p-66},
        {22, 0x1.0ce396db7f853p-70},
        {23, 0x1.761b413163819p-75},
        {25, 0x1.3f3ccdd165fa9p-84},
        {27, 0x1.d1ab1c2dccea3p-94},
        {30, 0x1.3932c5047d60ep-108},
        {50, 0x1.bb36f6e12cd79p-215},
        {99, 0x1.d6c3cf76c59b9p-519},
        {100, 0x1.2d4a1e607e781p-525},
        {169, 0x1.072f9295f56c1p-1012},
        {170, 0x1.8c53af9080a2cp-1020},
    };
    for (const Case& c : cases) EXPECT_EQ(ts::inverse_factorial(c.n), c.expected) << "n=" << c.n;
    // float(math.factorial(n)) where the exact value needs rounding.
    EXPECT_EQ(ts::factorial_as_double(23), 0x1.5e5c335f8a4cep+74);
    // 170! is the largest factorial that fits in a double.
    EXPECT_EQ(ts::factorial_as_double(170), 0x1.4ab7864418639p+1019);
}

TEST(PyArith, FactorialBeyondDoubleRangeOverflows) {
    // 171! is about 1.2e309, so converting it overflows before any division takes place.
    EXPECT_THROW(ts::inverse_factorial(171), std::overflow_error);
    EXPECT_THROW(ts::inverse_factorial(1000000), std::overflow_error);
    // A negative argument is a domain error, kept apart from overflow.
    EXPECT_THROW(ts::factorial_as_double(-1), std::domain_error);
}

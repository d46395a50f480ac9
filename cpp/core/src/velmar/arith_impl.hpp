// Small arithmetic shared by the kernel's accumulators and series: bucket
// mixing and the accumulator's cut. (The interpreter's float * complex is the
// series area's py_mul.)
#pragma once

#include <cmath>
#include <cstdint>

#include "tesvar/core/velmar/velmar.hpp"

namespace tesvar::core::velmar::detail {

// Spreads hash bits before taking a power-of-two bucket: low FNV bits see
// little of the high input bits. Only bucket placement depends on it.
inline std::uint64_t spread(std::uint64_t h) {
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return h;
}

// Magnitude below the accumulator's cut? hypot is never below the larger part,
// so a large part settles it without the call; NaN is never small.
inline bool below_cut(Complex c) {
    if (std::fabs(c.real()) >= kAccCut || std::fabs(c.imag()) >= kAccCut) return false;
    return std::hypot(c.real(), c.imag()) < kAccCut;
}

inline double magnitude(Complex c) { return std::hypot(c.real(), c.imag()); }

}  // namespace tesvar::core::velmar::detail

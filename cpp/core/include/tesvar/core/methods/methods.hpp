// Index loops and predicates of the downfolding methods: which generator a
// greedy step picks, which coefficients a threshold keeps, and which doubles a
// unitary fold admits. Pure value code; the method modules adapt Python to it.
#pragma once

#include <cstddef>
#include <vector>

#include "tesvar/core/common/excitations.hpp"

namespace tesvar::core::methods {

// Position of the largest value, first one on ties; a NaN counts as larger
// than any number, so the first NaN wins. Throws std::invalid_argument on an
// empty sequence.
std::size_t argmax_first(const std::vector<double>& values);

// A coefficient of magnitude `magnitude` survives the threshold `eps` when it is
// at least `eps`; a NaN on either side drops it.
inline bool l1_keep(double magnitude, double eps) { return magnitude >= eps; }

// Amplitude band [lo, hi): inclusive below, exclusive above; NaN anywhere fails.
inline bool in_band(double magnitude, double lo, double hi) {
    return lo <= magnitude && magnitude < hi;
}

// Which doubles a fold may fold in. With `externals_only`, a double must avoid
// the window entirely (core and external virtuals only); otherwise only the
// purely internal doubles are refused.
inline bool passes_externals_filter(const DoubleExcitation& d, const ActiveWindow& w,
                                    bool externals_only) {
    return externals_only ? !w.contains_any(d) : !w.contains_all(d);
}

}  // namespace tesvar::core::methods

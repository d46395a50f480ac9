/*
 * Finds the position of the largest value in a sequence, with NaN ranked above every number and an
 * empty input rejected.
 */
#include "tesvar/core/methods/methods.hpp"

#include <cmath>
#include <stdexcept>

namespace tesvar::core::methods {

std::size_t argmax_first(const std::vector<double>& values) {
    if (values.empty()) {
        throw std::invalid_argument("argmax of an empty sequence");
    }
    std::size_t best = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (std::isnan(values[k])) return k;  // NaN beats everything, first one wins
        // The strict comparison keeps the earliest of equal values, so {3, 5, 5} gives 1.
        if (values[k] > values[best]) best = k;
    }
    return best;
}

}  // namespace tesvar::core::methods

/*
 * Small numeric rules and one error text for the series code: which terms are kept by size and by
 * length, and how an angle is split into substeps.
 */
#include "tesvar/core/series/series.hpp"

#include <algorithm>

#include "tesvar/core/series/pyarith.hpp"

namespace tesvar::core::series {

std::string unconverged_rotation_message(const std::string& theta_text) {
    return "rotate_single: the series for theta=" + theta_text +
           " did not converge; use more substeps or a smaller angle";
}

// A magnitude equal to tol is cut, and so is NaN, since the comparison is then false.
bool survives_cut(Complex c, double tol) { return py_abs(c) > tol; }

bool keeps_length(std::size_t length, long long max_body) {
    if (max_body < 0) return false;
    // length/2 rounded up never overflows; L <= 2m  <=>  ceil(L/2) <= m.
    const unsigned long long half_up = (static_cast<unsigned long long>(length) + 1) / 2;
    // With max_body = 2, length 4 gives 2 and is kept, while length 5 gives 3 and is not.
    return half_up <= static_cast<unsigned long long>(max_body);
}

double substep_angle(double theta, long long substeps) {
    return theta / static_cast<double>(substeps);
}

}  // namespace tesvar::core::series

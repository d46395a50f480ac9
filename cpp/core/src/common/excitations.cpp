/*
 * Builds the ladder term of a double excitation and the doubled bounds of an active window.
 */
#include "tesvar/core/common/excitations.hpp"

#include <stdexcept>

namespace tesvar::core {

namespace {

std::int64_t checked_twice(std::int64_t v) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(v, std::int64_t{2}, &out)) {
        throw std::overflow_error("active window bounds do not fit a 64-bit integer");
    }
    return out;
}

}  // namespace

Term tau_term(const DoubleExcitation& d) {
    return Term{{d.c1, 1}, {d.c2, 1}, {d.r1, 0}, {d.r2, 0}};
}

// n_core = 2 and n_act = 3 give lo_ = 4 and hi_ = 10. Sum and doubling are both checked, because
// signed overflow is undefined.
ActiveWindow::ActiveWindow(std::int64_t n_core, std::int64_t n_act) : lo_(checked_twice(n_core)) {
    std::int64_t end = 0;
    if (__builtin_add_overflow(n_core, n_act, &end)) {
        throw std::overflow_error("active window bounds do not fit a 64-bit integer");
    }
    hi_ = checked_twice(end);
}

}  // namespace tesvar::core

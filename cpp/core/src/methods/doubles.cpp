/*
 * Builds opposite-spin double excitations and filters them against an active window. Spatial
 * orbital p owns spin-orbitals 2p and 2p + 1, and the two halves of a double use one of each kind.
 */
#include "tesvar/core/methods/methods.hpp"

#include <stdexcept>

namespace tesvar::core::methods {

ActiveWindow checked_window(long long n_core, long long n_act) {
    long long end = 0, lo = 0, hi = 0;
    // The doubled bounds are computed just to prove that they fit; the values are then dropped.
    if (__builtin_add_overflow(n_core, n_act, &end) || __builtin_mul_overflow(n_core, 2LL, &lo) ||
        __builtin_mul_overflow(end, 2LL, &hi)) {
        throw std::overflow_error("active window bounds do not fit a 64-bit integer");
    }
    return ActiveWindow{n_core, n_act};
}

OppositeSpinDouble opposite_spin_double(long long i, long long j, long long a, long long b,
                                        long long n_occ) {
    // With i = 0, j = 1, a = b = 0 and n_occ = 2, cre is {4, 5} and ann is {0, 3}.
    OppositeSpinDouble d;
    d.cre = {2 * (n_occ + a), 2 * (n_occ + b) + 1};
    d.ann = {2 * i, 2 * j + 1};
    d.spat = {i, j, n_occ + a, n_occ + b};
    return d;
}

bool passes_externals_filter(const OppositeSpinDouble& d, const ActiveWindow& w,
                             bool externals_only) {
    if (externals_only) {
        for (long long p : d.spat) {
            if (w.holds_spatial(p)) return false;
        }
        return true;
    }
    // Refuse only when all four spin-orbitals sit inside the window.
    for (long long s : d.cre) {
        if (!w.holds_spin_orbital(s)) return true;
    }
    for (long long s : d.ann) {
        if (!w.holds_spin_orbital(s)) return true;
    }
    return false;
}

}  // namespace tesvar::core::methods

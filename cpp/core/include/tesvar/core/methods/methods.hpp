// Index loops and predicates of the downfolding methods: which generator a
// greedy step picks, which coefficients a threshold keeps, and which doubles a
// unitary fold admits. Pure value code; the method modules adapt Python to it.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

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

// One opposite-spin double (i up, j down) -> (virtual a up, virtual b down) of
// a closed-shell reference with `n_occ` occupied spatial orbitals.
struct OppositeSpinDouble {
    std::array<long long, 2> cre;   // 2(n_occ + a), 2(n_occ + b) + 1
    std::array<long long, 2> ann;   // 2i, 2j + 1
    std::array<long long, 4> spat;  // i, j, n_occ + a, n_occ + b
};

OppositeSpinDouble opposite_spin_double(long long i, long long j, long long a, long long b,
                                        long long n_occ);

// Active window in spatial orbitals: [n_core, n_core + n_act).
struct ActiveWindow {
    long long n_core = 0;
    long long n_act = 0;
    bool holds_spatial(long long p) const { return n_core <= p && p < n_core + n_act; }
    bool holds_spin_orbital(long long s) const {
        return 2 * n_core <= s && s < 2 * (n_core + n_act);
    }
};

// The window of n_core and n_act; throws std::overflow_error when one of its
// bounds, in spatial or spin-orbitals, does not fit a long long.
ActiveWindow checked_window(long long n_core, long long n_act);

// Which doubles a fold may fold in. With `externals_only`, a double must avoid
// the window entirely (core and external virtuals only); otherwise only the
// purely internal doubles are refused.
bool passes_externals_filter(const OppositeSpinDouble& d, const ActiveWindow& w,
                             bool externals_only);

}  // namespace tesvar::core::methods

// Double excitations of a closed-shell reference and the active window that
// decides which of them a pool or a fold takes. Spatial orbital p owns the
// spin-orbitals 2p (up) and 2p + 1 (down).
#pragma once

#include <cstdint>

#include "tesvar/core/common/fermion.hpp"

namespace tesvar::core {

// The double excitation c1† c2† r1 r2 on spin-orbitals.
struct DoubleExcitation {
    std::int64_t c1 = 0;
    std::int64_t c2 = 0;
    std::int64_t r1 = 0;
    std::int64_t r2 = 0;
    bool operator==(const DoubleExcitation& o) const {
        return c1 == o.c1 && c2 == o.c2 && r1 == o.r1 && r2 == o.r2;
    }
};

// The opposite-spin double (i up, j down) -> ((n_occ + a) up, (n_occ + b) down)
// of a closed-shell reference with n_occ occupied spatial orbitals, virtual a
// being spatial orbital n_occ + a. Inline: the pools call it per amplitude.
inline DoubleExcitation opposite_spin_double(std::int64_t i, std::int64_t j, std::int64_t a,
                                             std::int64_t b, std::int64_t n_occ) {
    return {2 * (n_occ + a), 2 * (n_occ + b) + 1, 2 * i, 2 * j + 1};
}

// c1† c2† r1 r2 as a term, in that operator order (the pools' tau).
Term tau_term(const DoubleExcitation& d);

// Spatial orbitals n_core .. n_core + n_act - 1, i.e. spin-orbitals
// [2·n_core, 2·(n_core + n_act)). A non-positive n_act gives an empty window.
class ActiveWindow {
public:
    // Throws std::overflow_error when a bound, in spatial or in spin-orbitals,
    // does not fit int64.
    ActiveWindow(std::int64_t n_core, std::int64_t n_act);

    bool contains(std::int64_t spin_orbital) const {
        return lo_ <= spin_orbital && spin_orbital < hi_;
    }
    bool contains_all(const DoubleExcitation& d) const {
        return contains(d.c1) && contains(d.c2) && contains(d.r1) && contains(d.r2);
    }
    bool contains_any(const DoubleExcitation& d) const {
        return contains(d.c1) || contains(d.c2) || contains(d.r1) || contains(d.r2);
    }

private:
    std::int64_t lo_;
    std::int64_t hi_;
};

}  // namespace tesvar::core

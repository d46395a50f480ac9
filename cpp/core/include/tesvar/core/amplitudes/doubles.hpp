// Double excitations for generator pools: the index loops and the amplitude
// screen that decide which doubles enter a pool.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tesvar/core/common/excitations.hpp"

namespace tesvar::core::amplitudes {

// Amplitude screen: a double enters unless tol > |2·amp|. The comparison is
// strict, so |2·amp| == tol enters, and a NaN on either side never skips.
inline bool passes_amplitude_screen(double amp, double tol) {
    const double weight = 2.0 * amp;
    const double magnitude = weight < 0.0 ? -weight : weight;
    return !(tol > magnitude);
}

// Read-only view of a closed-shell amplitude tensor t2[i, j, a, b] (occupied
// i, j; virtual a, b). Strides are in elements. The view does not own data.
struct AmplitudeView {
    const double* data = nullptr;
    std::array<std::int64_t, 4> shape{};
    std::array<std::int64_t, 4> strides{};

    double at(std::int64_t i, std::int64_t j, std::int64_t a, std::int64_t b) const {
        return data[i * strides[0] + j * strides[1] + a * strides[2] + b * strides[3]];
    }
};

// Opposite-spin doubles (opposite_spin_double) over every ordered
// (i, j, a, b), i outermost and b innermost, with nocc = shape[0] and
// nvir = shape[2]. A double is kept when it passes the amplitude screen and
// does not lie wholly inside the window. Throws std::out_of_range when the
// loops would read past axis 1 or 3 of the view.
std::vector<DoubleExcitation> screened_opposite_spin_doubles(const AmplitudeView& t2, double tol,
                                                             const ActiveWindow& window);

// A spin-orbital of a loop, with whether it belongs to the internal set.
struct SpinOrbital {
    std::int64_t index = 0;
    bool internal = false;
};

// Every double a† b† i j with i < j drawn from `occ` and a < b drawn from
// `vir`, loops i, j, a, b from outermost; all four internal ones are left out.
// A quadruple repeated by duplicate entries of `occ` or `vir` is emitted once,
// at its first visit.
std::vector<DoubleExcitation> all_coupled_doubles(const std::vector<SpinOrbital>& occ,
                                                  const std::vector<SpinOrbital>& vir);

}  // namespace tesvar::core::amplitudes

// Double excitations for generator pools: the index loops and the predicates
// (active window, amplitude screen) that decide which doubles enter a pool.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tesvar::core::amplitudes {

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

// Spatial orbitals n_core .. n_core + n_act - 1, i.e. spin-orbitals
// [2·n_core, 2·(n_core + n_act)). A non-positive n_act gives an empty window.
class ActiveWindow {
public:
    // Throws std::overflow_error when the spin-orbital bounds do not fit int64.
    ActiveWindow(std::int64_t n_core, std::int64_t n_act);

    bool contains(std::int64_t spin_orbital) const { return lo_ <= spin_orbital && spin_orbital < hi_; }
    bool contains_all(const DoubleExcitation& d) const {
        return contains(d.c1) && contains(d.c2) && contains(d.r1) && contains(d.r2);
    }

private:
    std::int64_t lo_;
    std::int64_t hi_;
};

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

// Opposite-spin doubles (i↑, j↓) → ((nocc + a)↑, (nocc + b)↓) over every
// ordered (i, j, a, b), i outermost and b innermost, with nocc = shape[0] and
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

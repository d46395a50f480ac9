// Search for the rotation angle of lowest energy: a coarse grid over
// [-pi/2, pi/2], a bracket around its best point, then golden-section steps.
// The energy is a callback, so how E(theta) is evaluated stays with the caller.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

namespace tesvar::core::angle {

inline constexpr int kGridPoints = 21;
inline constexpr int kGoldenSteps = 30;

// The 21 evenly spaced angles from -pi/2 to pi/2, formed as numpy.linspace
// forms them (i*step + start, last point exactly the end).
std::array<double, kGridPoints> angle_grid();

// Index of the smallest value with numpy.argmin's rules: the first NaN if
// any, otherwise the first of equal minima. `values` must not be empty.
std::size_t first_minimum(const std::vector<double>& values);

// Evaluates `energy` on the grid in order, brackets the best grid angle by one
// grid step either side (not clipped), runs 30 golden-section steps (both
// interior points evaluated afresh, x1 then x2; a strict E(x1) < E(x2) keeps
// the lower part) and returns the bracket's midpoint. 81 evaluations in all.
double optimal_angle(const std::function<double(double)>& energy);

}  // namespace tesvar::core::angle

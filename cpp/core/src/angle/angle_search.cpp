/*
 * Finds the angle that minimises an energy function in two stages. An even grid over [-pi/2, pi/2]
 * locates the lowest sample, then a golden-section search shrinks the bracket of one grid step on
 * either side of it.
 */
#include "tesvar/core/angle/angle_search.hpp"

#include <cmath>

namespace tesvar::core::angle {

namespace {
constexpr double kPi = 3.141592653589793;  // math.pi
}

std::array<double, kGridPoints> angle_grid() {
    const double start = -kPi / 2;
    const double stop = kPi / 2;
    const double step = (stop - start) / static_cast<double>(kGridPoints - 1);
    std::array<double, kGridPoints> grid{};
    for (int i = 0; i < kGridPoints; ++i) grid[i] = static_cast<double>(i) * step + start;
    // Set directly, since i * step + start may round to a value slightly off the end point.
    grid[kGridPoints - 1] = stop;
    return grid;
}

std::size_t first_minimum(const std::vector<double>& values) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The first NaN wins over every number; otherwise the strict comparison below keeps the
        // earliest of equal minima.
        if (std::isnan(values[i])) return i;
        if (values[i] < values[best]) best = i;
    }
    return best;
}

double optimal_angle(const std::function<double(double)>& energy) {
    const auto grid = angle_grid();
    std::vector<double> vals;
    vals.reserve(grid.size());
    for (double t : grid) vals.push_back(energy(t));
    const double t0 = grid[first_minimum(vals)];
    const double step = grid[1] - grid[0];
    double lo = t0 - step;
    double hi = t0 + step;
    const double gr = (std::sqrt(5.0) - 1.0) / 2.0;
    for (int i = 0; i < kGoldenSteps; ++i) {
        const double x1 = hi - gr * (hi - lo);
        const double x2 = lo + gr * (hi - lo);
        const double e1 = energy(x1);
        const double e2 = energy(x2);
        // Each pass keeps about 0.618 of the bracket; a tie drops the lower part.
        if (e1 < e2) {
            hi = x2;
        } else {
            lo = x1;
        }
    }
    return 0.5 * (lo + hi);
}

}  // namespace tesvar::core::angle

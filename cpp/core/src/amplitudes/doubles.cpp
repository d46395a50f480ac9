/*
 * Builds lists of double excitations in two independent ways: by screening the entries of a
 * four-index amplitude tensor, or by pairing entries of an occupied and a virtual spin-orbital
 * list. Both leave out excitations that lie wholly inside the active space, and in both the loop
 * nesting fixes the output order.
 */
#include "tesvar/core/amplitudes/doubles.hpp"

#include <stdexcept>
#include <string>
#include <unordered_set>

namespace tesvar::core::amplitudes {

namespace {

// First occurrence of each index, in order: repeated entries would only
// revisit quadruples that were already emitted.
std::vector<SpinOrbital> first_occurrences(const std::vector<SpinOrbital>& list) {
    std::vector<SpinOrbital> out;
    std::unordered_set<std::int64_t> seen;
    out.reserve(list.size());
    for (const SpinOrbital& s : list) {
        // When an index comes twice with different `internal` flags, the flag of the first entry
        // wins.
        if (seen.insert(s.index).second) out.push_back(s);
    }
    return out;
}

}  // namespace

std::vector<DoubleExcitation> screened_opposite_spin_doubles(const AmplitudeView& t2, double tol,
                                                             const ActiveWindow& window) {
    const std::int64_t nocc = t2.shape[0];
    const std::int64_t nvir = t2.shape[2];
    std::vector<DoubleExcitation> out;
    if (nocc <= 0 || nvir <= 0) return out;  // the loops read nothing
    // Extents 0 and 2 bound the loops, and j and b reuse those bounds, so extents 1 and 3 may be
    // larger but not smaller: (2, 3, 4, 4) passes and j = 2 is never read.
    if (t2.shape[1] < nocc || t2.shape[3] < nvir) {
        throw std::out_of_range("amplitude tensor of shape (" + std::to_string(t2.shape[0]) + ", " +
                                std::to_string(t2.shape[1]) + ", " + std::to_string(t2.shape[2]) +
                                ", " + std::to_string(t2.shape[3]) +
                                ") is too small for its occupied and virtual counts");
    }
    for (std::int64_t i = 0; i < nocc; ++i) {
        for (std::int64_t j = 0; j < nocc; ++j) {
            for (std::int64_t a = 0; a < nvir; ++a) {
                for (std::int64_t b = 0; b < nvir; ++b) {
                    if (!passes_amplitude_screen(t2.at(i, j, a, b), tol)) continue;
                    const DoubleExcitation d = opposite_spin_double(i, j, a, b, nocc);
                    if (window.contains_all(d)) continue;
                    out.push_back(d);
                }
            }
        }
    }
    return out;
}

std::vector<DoubleExcitation> all_coupled_doubles(const std::vector<SpinOrbital>& occ_in,
                                                  const std::vector<SpinOrbital>& vir_in) {
    const std::vector<SpinOrbital> occ = first_occurrences(occ_in);
    const std::vector<SpinOrbital> vir = first_occurrences(vir_in);
    std::vector<DoubleExcitation> out;
    for (const SpinOrbital& i : occ) {
        for (const SpinOrbital& j : occ) {
            // Compares indices, not list positions, so an unsorted list still gives each pair
            // once: for {3, 1}, i = 3 skips j = 1 and i = 1 takes j = 3.
            if (j.index <= i.index) continue;
            for (const SpinOrbital& a : vir) {
                for (const SpinOrbital& b : vir) {
                    if (b.index <= a.index) continue;
                    // One spin-orbital outside the internal set is enough to keep the excitation.
                    if (i.internal && j.internal && a.internal && b.internal) continue;
                    out.push_back({a.index, b.index, i.index, j.index});
                }
            }
        }
    }
    return out;
}

}  // namespace tesvar::core::amplitudes

/*
 * Gives the expectation value, 0, 1 or -1, of a canonical ladder term in an occupation-number
 * determinant.
 */
#include "tesvar/core/common/determinant_value.hpp"

namespace tesvar::core {

int determinant_sign(const Term& canonical, const std::vector<bool>& occupied) {
    const std::size_t n = canonical.size();
    if (n % 2 != 0) return 0;
    const std::size_t k = n / 2;
    for (std::size_t i = 0; i < k; ++i) {
        const Ladder& c = canonical[i];
        const Ladder& a = canonical[k + i];
        if (c.action != 1 || a.action != 0 || c.index != a.index) return 0;
        if (c.index < 0 || static_cast<std::size_t>(c.index) >= occupied.size() ||
            !occupied[static_cast<std::size_t>(c.index)]) {
            return 0;
        }
    }
    // Pairing each creator with its annihilator takes k(k-1)/2 swaps: one for k = 2, hence -1. An
    // empty term gives 1.
    return ((k * (k - 1) / 2) % 2 == 0) ? 1 : -1;
}

}  // namespace tesvar::core

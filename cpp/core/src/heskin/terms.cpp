/*
 * Tests whether an operator product creates and annihilates the same indices equally often,
 * whatever their order.
 */
#include "tesvar/core/heskin/terms.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tesvar::core::heskin {

bool number_diagonal(const Term& t) {
    std::vector<std::int64_t> cre;
    std::vector<std::int64_t> ann;
    for (const Ladder& l : t) {
        if (l.action == 1) {
            cre.push_back(l.index);
        } else if (l.action == 0) {
            ann.push_back(l.index);
        }
    }
    if (cre.size() != ann.size()) return false;
    // Sorting hides operator order but keeps repeats: creators 1, 1 differ from annihilators 1, 2.
    std::sort(cre.begin(), cre.end());
    std::sort(ann.begin(), ann.end());
    return cre == ann;
}

}  // namespace tesvar::core::heskin

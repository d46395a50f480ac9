/*
 * Hashes ladder terms and tests their operator order and index balance.
 */
#include "tesvar/core/common/fermion.hpp"

#include <algorithm>
#include <cstdint>

namespace tesvar::core {

// Each step mixes in the previous hash, so operator order affects the result.
std::size_t TermHash::operator()(const Term& t) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (const Ladder& l : t) {
        const std::size_t v = (static_cast<std::size_t>(l.index) << 1) ^ static_cast<std::size_t>(l.action);
        h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return h;
}

// Creators come first, then annihilators, each run strictly descending; a repeated index within a
// run fails, and an empty term passes.
bool is_canonical(const Term& t) {
    std::size_t i = 0;
    while (i < t.size() && t[i].action == 1) {
        if (i > 0 && t[i - 1].index <= t[i].index) return false;
        ++i;
    }
    for (std::size_t j = i; j < t.size(); ++j) {
        if (t[j].action != 0) return false;
        if (j > i && t[j - 1].index <= t[j].index) return false;
    }
    return true;
}

// Sorting compares the indices as multisets, so operator order is irrelevant and repeats must
// match in number.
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
    std::sort(cre.begin(), cre.end());
    std::sort(ann.begin(), ann.end());
    return cre == ann;
}

}  // namespace tesvar::core

// Terms spelled in the tests as {{index, action}, ...}, in operator order.
#pragma once

#include <initializer_list>
#include <utility>

#include "tesvar/core/common/fermion.hpp"

namespace tesvar::core::test {

inline Term term(std::initializer_list<std::pair<int, int>> ops) {
    Term t;
    for (auto [i, a] : ops) t.push_back(Ladder{i, a});
    return t;
}

}  // namespace tesvar::core::test

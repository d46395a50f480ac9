// Fermionic operator strings: the value types shared by the numerical core.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesvar::core {

using Complex = std::complex<double>;

// One ladder operator: spin-orbital index and action (1 = creation, 0 = annihilation).
struct Ladder {
    std::int64_t index = 0;
    int action = 0;
    bool operator==(const Ladder& o) const { return index == o.index && action == o.action; }
    bool operator!=(const Ladder& o) const { return !(*this == o); }
};

// A term: ladder operators in operator order; empty is the constant term.
using Term = std::vector<Ladder>;

struct TermHash {
    std::size_t operator()(const Term& t) const noexcept;
};

// Canonical normal order: all creators left of all annihilators, each block in
// strictly descending index.
bool is_canonical(const Term& t);

// True when the sorted creation indices (action 1) equal the sorted
// annihilation indices (action 0), multiplicities counted: the term keeps
// every occupation. Ladders with any other action count as neither. The empty
// term qualifies.
bool number_diagonal(const Term& t);

}  // namespace tesvar::core

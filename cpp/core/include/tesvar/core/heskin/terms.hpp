// Predicates on single terms used by the Hartree-Fock sum.
#pragma once

#include "tesvar/core/common/fermion.hpp"

namespace tesvar::core::heskin {

// True when the sorted creation indices (action 1) equal the sorted
// annihilation indices (action 0), multiplicities counted. Ladders with any
// other action count as neither. The empty term qualifies.
bool number_diagonal(const Term& t);

}  // namespace tesvar::core::heskin

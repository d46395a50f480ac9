// <HF| t |HF> for a term t in canonical normal order (creators left of
// annihilators, each block in descending index) and a Hartree-Fock determinant
// given by its occupied spin-orbitals.
//
// Only number-diagonal terms whose creators are all occupied survive. Bringing
// a+_p1..a+_pk a_p1..a_pk (both blocks descending) to the product of number
// operators reverses the annihilator block: k(k-1)/2 transpositions, so the
// term contributes (-1)^(k(k-1)/2). This is the determinant energy, unlike a
// raw sum of diagonal coefficients, which flips the sign of two- and
// three-body terms.
#pragma once

#include "tesvar/core/common/fermion.hpp"

#include <vector>

namespace tesvar::core {

// Sign of a canonical term on the determinant: +1 or -1 when it is number
// diagonal with every creator in `occupied`, 0 otherwise. `occupied[p]` tells
// whether spin-orbital p is occupied; indices outside it count as empty.
int determinant_sign(const Term& canonical, const std::vector<bool>& occupied);

}  // namespace tesvar::core

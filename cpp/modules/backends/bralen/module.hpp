// Shared declarations of the GPU backend's binding sources. Array work goes
// through the namespace `xp` handed in (CuPy, or NumPy in tests); the kernels
// reach each other through the class, never directly.
#pragma once

#include "tesvar_bind.hpp"

namespace tesvar::modules::bralen {

namespace py = pybind11;

// Adds the bit kernels, conversions, algebra and truncations to the class.
void add_algebra(tesvar::bind::ClassBuilder& cls);

// Bit kernels and canonical merge.
py::object popcount64(py::handle xp, py::handle a);
py::object np_popcount(py::handle np, py::handle a);
py::list set_bits128(py::handle lo_int, py::handle hi_int);
py::object or_reduce(py::handle cls, py::handle xp, py::handle arr);
py::object seg_sum_vals(py::handle xp, py::handle vals, py::handle boundary);
py::tuple merge(py::handle cls, py::handle xp, py::handle lo, py::handle hi, py::handle c,
                py::handle tol);

// Product and commutator of whole operators.
py::tuple maj_product(py::handle cls, py::handle xp, py::handle la, py::handle ha, py::handle ca,
                      py::handle lb, py::handle hb, py::handle cb);
py::tuple commutator_maj(py::handle cls, py::handle xp, py::handle la, py::handle ha,
                         py::handle ca, py::handle lb, py::handle hb, py::handle cb);

// Conversions between FermionOp dictionaries and Majorana arrays.
py::tuple expand_fermionic(py::handle cls, py::handle xp, py::handle term, py::handle coeff);
py::tuple to_maj(py::handle cls, py::handle xp, py::handle op);
py::dict from_maj(py::handle cls, py::handle xp, py::handle lo, py::handle hi, py::handle c,
                  py::handle n_orb, py::handle tol);
py::int_ n_orb_of(py::handle self, const py::args& ops);

// Small helpers shared by the sources.
py::object u64(py::handle xp, unsigned long long value);  // xp.uint64(value)
std::size_t rows(py::handle arr);                           // arr.shape[0]
py::tuple empty_maj(py::handle xp);                          // no rows, canonical dtypes

}  // namespace tesvar::modules::bralen

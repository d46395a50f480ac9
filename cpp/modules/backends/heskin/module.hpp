// Internal interface between the files of the heskin module: the operations
// bound in heskin.cpp and the helpers that walk Python operator dictionaries.
#pragma once

#include "operator_glue.hpp"

#include "tesvar/core/common/fermion.hpp"

namespace tesvar::modules::heskin {

namespace py = pybind11;
using core::Complex;

// ---- walking operators -------------------------------------------------------

using bind::copy_items;
using bind::for_each_item;

// abs(v) > tol with the interpreter's abs() and comparison.
bool magnitude_above(py::handle v, double tol);

// A new dict of d's items whose coefficient has magnitude above tol.
py::dict cut(py::handle d, double tol);

// complex(v) as an object; an exact complex is returned as it is.
py::object as_complex(py::handle v);

// ---- argument conversion ----------------------------------------------------

using bind::clamp_ll;
using bind::take_int;
using bind::take_optional_int;

// ---- operations ---------------------------------------------------------------

py::object to_of(py::handle op);
py::dict from_of(py::handle fo, double tol);
py::dict normal_order(py::handle self, py::handle a);
py::dict multiply(py::handle self, py::handle a, py::handle b);
py::dict commutator(py::handle self, py::handle a, py::handle b);
py::object truncate_body(py::handle self, py::handle op, py::handle max_body);

py::object similarity_transform(py::handle self, py::handle h, py::handle generator,
                                py::handle n_comm, py::handle max_body);
py::object rotate_single(py::handle self, py::handle h, py::handle generator, py::handle theta,
                         py::handle max_body, py::handle substeps);

double optimal_theta(py::handle self, py::handle h, py::handle generator, py::handle occupied,
                     py::handle n_orb);

bool diagonal_on(py::handle term, py::handle occ);
py::object hf_expectation(py::handle self, py::handle h, py::handle occupied);
double gradient(py::handle self, py::handle h, py::handle generator, py::handle occupied);

}  // namespace tesvar::modules::heskin

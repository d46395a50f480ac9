// Internal interface between the files of the heskin module: the operations
// bound in heskin.cpp and the helpers that walk Python operator dictionaries.
#pragma once

#include "tesvar_bind.hpp"

#include <utility>

#include "tesvar/core/fermion.hpp"

namespace tesvar::heskin {

namespace py = pybind11;
using core::Complex;

// ---- walking operators -------------------------------------------------------

// Calls f(term, coefficient) for every pair of op.items(), in order. Exact
// dicts are walked directly; anything else through its items().
template <typename F>
void for_each_item(py::handle op, F&& f) {
    if (PyDict_CheckExact(op.ptr())) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(op.ptr(), &pos, &key, &value)) {
            // Hold both: f may run arbitrary arithmetic.
            py::object k = py::reinterpret_borrow<py::object>(key);
            py::object v = py::reinterpret_borrow<py::object>(value);
            f(k, v);
        }
        return;
    }
    py::object items = op.attr("items")();
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
        if (!kv) throw py::error_already_set();
        if (kv.size() != 2) {
            throw py::value_error("expected (term, coefficient) pairs from items()");
        }
        py::object k = kv[0];
        py::object v = kv[1];
        f(k, v);
    }
}

// A new dict of op's items in order, values kept as the same objects.
py::dict copy_items(py::handle op);

// abs(v) > tol with the interpreter's abs() and comparison.
bool magnitude_above(py::handle v, double tol);

// A new dict of d's items whose coefficient has magnitude above tol.
py::dict cut(py::handle d, double tol);

// complex(v) as an object; an exact complex is returned as it is.
py::object as_complex(py::handle v);

// ---- argument conversion ----------------------------------------------------

// An integer argument: an int passes unchanged, another number goes through
// int() (2.7 -> 2), anything else raises TypeError "Argument '<name>' has
// incorrect type (expected int, got <type>)".
py::int_ take_int(py::handle v, const char* name);
// The same, None passed through.
py::object take_optional_int(py::handle v, const char* name);
// An int clamped to the range of long long (callers only compare or count).
long long clamp_ll(py::handle int_obj);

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

}  // namespace tesvar::heskin

// Internal interface between the files of the tomrel module.
#pragma once

#include "operator_glue.hpp"

#include <optional>
#include <string>

namespace tesvar::modules::tomrel {

namespace py = pybind11;

// ---- module state, bound once while the module loads --------------------------

struct ModuleState {
    PyObject* globals = nullptr;           // the module's __dict__, read at call time
    PyObject* kernel = nullptr;            // the kernel module as loaded from _vendor, or null
    PyObject* fast_comm = nullptr;         // its functions, to recognise them at call time
    PyObject* fast_mul = nullptr;
    PyObject* fast_normal_order = nullptr;
    PyObject* prune = nullptr;             // the module's own _prune
    PyObject* commutator = nullptr;        // Tomrel's own method functions
    PyObject* truncate_body = nullptr;
};
ModuleState& state();

// The kernel bound to the module global `_kernel`; KernelUnavailable (a
// RuntimeError and an AttributeError) naming the load failure when it is None.
py::object kernel();

// True when the calls below may run on the linked kernel core instead of
// going through the module global and the instance's methods: the global is
// still the kernel loaded from _vendor, and `self` uses Tomrel's own
// commutator and _truncate_body (and the module its own _prune).
bool native_series_allowed(py::handle self, bool uses_prune);

// ---- walking operators -------------------------------------------------------

using bind::copy_items;
using bind::for_each_item;

bool magnitude_above(py::handle v, double tol);

// ---- argument conversion ----------------------------------------------------

using bind::clamp_ll;
using bind::take_int;
using bind::take_optional_int;

// ---- operations -------------------------------------------------------------

py::dict prune(py::handle op, py::handle tol);
py::object truncate_body(py::handle self, py::handle op, py::handle max_body);
py::object commutator(py::handle self, py::handle a, py::handle b);
py::object multiply(py::handle self, py::handle a, py::handle b);
py::dict normal_order(py::handle self, py::handle a);
py::object similarity_transform(py::handle self, py::handle h, py::handle generator,
                                py::handle n_comm, py::handle max_body);
py::object rotate_single(py::handle self, py::handle h, py::handle generator, py::handle theta,
                         py::handle max_body, py::handle substeps);
double gradient(py::handle self, py::handle h, py::handle generator, py::handle occupied);

// ---- native paths (native.cpp) ------------------------------------------------
// Each returns nothing when its operands are not plain (exact dicts of exact
// tuples of (int, int) pairs within the kernel's range, int/float/complex
// values); the caller then takes the dictionary path, which raises whatever
// the kernel raises.

std::optional<py::dict> native_similarity(py::handle h, py::handle generator, long long n_comm,
                                          std::optional<long long> max_body);
std::optional<py::dict> native_rotation(py::handle h, py::handle generator, double eps,
                                        long long substeps, std::optional<long long> max_body);
// The Hartree–Fock sum of the kernel commutator, as a complex number.
// Taken only when `ref` is the reference backend with its own hf_expectation.
std::optional<py::object> native_hf_commutator(py::handle h, py::handle generator,
                                               py::handle occupied, py::handle ref);

// Lets the remembered operator go when its dictionary is gone (most of its
// keys have no holder left but the memo). Cheap; run after every collection
// of the interpreter's garbage collector and before each native path.
void forget_dropped_operator();

}  // namespace tesvar::modules::tomrel

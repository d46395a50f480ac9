// Pieces of tesvar.methods.sotran shared between its source files.
#pragma once

#include "method_glue.hpp"

namespace tesvar::modules::sotran {

namespace py = pybind11;

constexpr const char* kModule = "tesvar.methods.sotran";

// The module's current binding of `name` (tests may replace collaborators).
inline constexpr bind::Collaborators collaborator{kModule};

// Registers the pool, ansatz, DIIS, active-space and reference-solve functions.
void bind_solver(py::module_& m);

// Whether the problem freezes no orbital (n_core and n_vir both 0), so that
// its Hamiltonian is the whole molecule's.
bool no_frozen_orbitals(py::handle problem);

}  // namespace tesvar::modules::sotran

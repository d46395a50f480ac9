// Glue shared by the method modules: the names they bind at import and the
// Result they return.
#pragma once

#include "tesvar_bind.hpp"

namespace tesvar::bind {

// Binds Method, Result, Backend, FermionOp, downfold_to_active and fci_energy
// as module globals, in that order; the methods read their collaborators from
// there at call time so tests can replace them. Returns the Method base class.
inline py::object bind_method_globals(py::module_& m) {
    py::module_ base = py::module_::import("tesvar.methods.base");
    py::module_ backends = py::module_::import("tesvar.backends.base");
    m.attr("Method") = base.attr("Method");
    m.attr("Result") = base.attr("Result");
    m.attr("Backend") = backends.attr("Backend");
    m.attr("FermionOp") = backends.attr("FermionOp");
    m.attr("downfold_to_active") =
        py::module_::import("tesvar.downfold.projector").attr("downfold_to_active");
    m.attr("fci_energy") = py::module_::import("tesvar.core.analysis").attr("fci_energy");
    return base.attr("Method");
}

// The module's current Result for a run of `method` on `backend`, with the
// problem's reference energy.
inline py::object make_result(const char* module, const char* method, py::handle backend,
                              py::handle problem, py::handle effective, py::handle energy,
                              py::handle observables) {
    return lookup(module, "Result")(
        py::arg("method") = method, py::arg("backend") = backend.attr("name"),
        py::arg("effective_hamiltonian") = effective, py::arg("energy") = energy,
        py::arg("reference_energy") = problem.attr("e_ref"), py::arg("observables") = observables);
}

}  // namespace tesvar::bind

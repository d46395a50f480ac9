// Glue shared by the method modules: the names they bind at import, how they
// read their collaborators, the Result they return and how they format numbers.
#pragma once

#include "operator_glue.hpp"
#include "term_reader.hpp"
#include "tesvar/core/common/determinant_value.hpp"

#include <new>
#include <string>
#include <vector>

namespace tesvar::bind {

// Binds Method, Result, Backend, FermionOp, downfold_to_active and (unless a
// method loads its exact solver only when called) fci_energy as module globals,
// in that order; the methods read their collaborators from there at call time
// so tests can replace them. Returns the Method base class.
inline py::object bind_method_globals(py::module_& m, bool with_fci_energy = true) {
    py::module_ base = py::module_::import("tesvar.methods.base");
    py::module_ backends = py::module_::import("tesvar.backends.base");
    m.attr("Method") = base.attr("Method");
    m.attr("Result") = base.attr("Result");
    m.attr("Backend") = backends.attr("Backend");
    m.attr("FermionOp") = backends.attr("FermionOp");
    m.attr("downfold_to_active") =
        py::module_::import("tesvar.downfold.projector").attr("downfold_to_active");
    if (with_fci_energy) {
        m.attr("fci_energy") = py::module_::import("tesvar.core.analysis").attr("fci_energy");
    }
    return base.attr("Method");
}

// A method module's collaborators: `collaborator("name")` reads the module's
// binding of `name` when called, so tests can replace it.
class Collaborators {
public:
    constexpr explicit Collaborators(const char* module) : module_(module) {}
    py::object operator()(const char* name) const { return lookup(module_, name); }

private:
    const char* module_;
};

// The module's current Result for a run of `method`, with the backend's name
// and the problem's reference energy as the run read them.
inline py::object make_result(const char* module, const char* method, py::handle backend_name,
                              py::handle reference_energy, py::handle effective,
                              py::handle energy, py::handle observables) {
    return lookup(module, "Result")(
        py::arg("method") = method, py::arg("backend") = backend_name,
        py::arg("effective_hamiltonian") = effective, py::arg("energy") = energy,
        py::arg("reference_energy") = reference_energy, py::arg("observables") = observables);
}

// What helps when a method's pool of doubles came out empty. The pools hold
// only doubles that reach outside the active window, so with every orbital in
// the window no pool_tol fills them: orbitals must be left outside instead.
// `otherwise` is the method's own advice for a window with orbitals outside.
inline std::string empty_pool_advice(py::handle problem,
                                     const char* otherwise = "loosen pool_tol or check the active space") {
    const py::object n_core = problem.attr("n_core");
    if (py::int_(0).equal(n_core) && problem.attr("n_act").equal(problem.attr("n_orb"))) {
        return "every orbital is in the active window, so no double reaches outside it to be "
               "folded; leave core or virtual orbitals outside (active_space manual with a "
               "smaller n_act)";
    }
    return otherwise;
}

// Re-raises a transform that outgrew the memory (a backend's refusal, a
// TransformTooLarge, or a failed allocation, a MemoryError) as one line
// "<method>: <what>; <remedy>", where the remedy names the options that shrink
// it. The refusal stays a TransformTooLarge, anything else a MemoryError.
[[noreturn]] inline void raise_too_large(py::error_already_set& e, const std::string& method,
                                         const std::string& remedy) {
    const py::object too_large = shared_error("TransformTooLarge");
    const int refused = PyObject_IsInstance(e.value().ptr(), too_large.ptr());
    if (refused < 0) throw py::error_already_set();
    std::string what = to_utf8(py::str(e.value()));
    if (what.empty()) what = "no memory left";
    raise_from(refused == 1 ? too_large.ptr() : PyExc_MemoryError, method + ": " + what + "; " + remedy, e);
}

// Runs `fold` (a transform and what follows it) and reports its running out
// of memory, in Python (MemoryError, TransformTooLarge) or in native code
// (std::bad_alloc), through raise_too_large with the remedy `advice()` gives,
// worked out only then.
template <class Fold, class Advice>
decltype(auto) within_memory(const std::string& method, Fold&& fold, Advice&& advice) {
    try {
        return fold();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        raise_too_large(e, method, advice());
    } catch (const std::bad_alloc&) {
        py::set_error(PyExc_MemoryError, "std::bad_alloc");
        py::error_already_set e;
        raise_too_large(e, method, advice());
    }
}

// format(x, pattern) as Python spells it, for numbers in messages.
inline std::string fmt(double x, const char* pattern) {
    return py::str(py::module_::import("builtins").attr("format")(x, pattern)).cast<std::string>();
}

// <HF|op|HF> of an operator whose terms are in canonical normal order (as a
// backend's normal_order returns them): the determinant energy, the same on
// every backend. Terms are read as (index, action) pairs; coefficients are
// added in the operator's order.
inline std::complex<double> determinant_value(py::handle canonical_op, py::handle occupied) {
    std::vector<bool> occ;
    for (py::handle p : occupied) {
        const long long i = py::cast<long long>(p);
        if (i < 0) raise(PyExc_ValueError, "occupied spin-orbitals must be non-negative");
        if (static_cast<std::size_t>(i) >= occ.size()) occ.resize(static_cast<std::size_t>(i) + 1);
        occ[static_cast<std::size_t>(i)] = true;
    }
    std::complex<double> total = 0.0;
    core::Term term;
    for_each_item(canonical_op, [&](py::handle key, py::handle value) {
        term.clear();
        for_each_ladder(key, [&](LadderRead l, py::handle) {
            term.push_back(core::Ladder{l.index, l.action});
        });
        const int sign = core::determinant_sign(term, occ);
        if (sign != 0) total += static_cast<double>(sign) * to_complex(value);
    });
    return total;
}

}  // namespace tesvar::bind

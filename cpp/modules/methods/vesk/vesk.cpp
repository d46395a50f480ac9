// tesvar.methods.vesk: the greedy single-generator rotation downfolder.
//
// Each step ranks every pool generator by the magnitude of its Hartree-Fock
// gradient on the current operator, rotates by the best one through the angle
// the backend finds, and optionally drops small coefficients. Chosen steps (and
// always the last) are folded to the active space and diagonalised.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tesvar/core/methods/methods.hpp"
#include "method_glue.hpp"

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace mc = tesvar::core::methods;

namespace {

constexpr const char* kModule = "tesvar.methods.vesk";

// Collaborators are read from this module's globals at each call, so a test
// can replace them with monkeypatch.
constexpr tb::Collaborators collaborator{kModule};

// |c| as Python computes it; complex and float coefficients take a fast path.
double magnitude(py::handle c) {
    PyObject* p = c.ptr();
    if (PyComplex_CheckExact(p)) {
        return std::hypot(PyComplex_RealAsDouble(p), PyComplex_ImagAsDouble(p));
    }
    if (PyFloat_CheckExact(p)) return std::fabs(PyFloat_AS_DOUBLE(p));
    PyObject* a = PyNumber_Absolute(p);
    if (a == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(a);
    const double out = PyFloat_AsDouble(owned.ptr());
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// The same selection straight from a plain dictionary (exact dict, plain keys,
// float or complex values), where reading it can run no caller code and so
// cannot change it; nothing for any other operator, which takes the loop over
// items() below.
std::optional<py::dict> l1_truncate_plain(py::handle op, double eps) {
    if (!PyDict_CheckExact(op.ptr())) return std::nullopt;
    py::dict out;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    while (PyDict_Next(op.ptr(), &pos, &key, &val)) {
        if (!(PyComplex_CheckExact(val) || PyFloat_CheckExact(val)) || !tb::plain_term(key)) {
            return std::nullopt;
        }
        if (!mc::l1_keep(magnitude(val), eps)) continue;
        if (PyDict_SetItem(out.ptr(), key, val) != 0) throw py::error_already_set();
    }
    return out;
}

py::object l1_truncate(py::object op, py::object eps_obj) {
    const double eps = tb::to_float(eps_obj, "eps");
    // A NaN or infinite threshold would empty the operator and the run would
    // report the energy of nothing; refuse it instead.
    if (std::isnan(eps)) {
        tb::raise(PyExc_ValueError, "trunc_eps must be a finite number, not nan: it would drop every term");
    }
    if (eps <= 0.0) return op;
    if (std::isinf(eps)) {
        tb::raise(PyExc_ValueError, "trunc_eps must be a finite number, not inf: it would drop every term");
    }
    if (auto kept = l1_truncate_plain(op, eps)) return std::move(*kept);
    py::dict out;
    for (py::handle item : op.attr("items")()) {
        // Unpack like `for term, c in op.items()`, whatever pair type items() yields.
        py::tuple kv = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
        if (!kv) throw py::error_already_set();
        if (kv.size() != 2) {
            tb::raise(PyExc_ValueError, "items() of op must yield (term, coefficient) pairs");
        }
        if (mc::l1_keep(magnitude(kv[1]), eps)) out[kv[0]] = kv[1];
    }
    return std::move(out);
}

py::object run(py::object self, py::object problem, py::object backend) {
    py::object opt = self.attr("options");
    py::int_ K = tb::to_int(opt["n_generators"], "n_generators");
    // K <= 0 takes no step: the result then has no energy and the bare window
    // (the input file refuses such a K on its line, where no energy would pass
    // for success).
    const long long n_steps = tb::clamp_ll(K);
    py::object occ = problem.attr("occupied");

    py::object kind = opt["generator_pool"];
    py::object tol = opt["pool_tol"];
    py::object pool_obj =
        collaborator("screened_doubles_pool")(problem, py::arg("kind") = kind, py::arg("tol") = tol);
    std::vector<py::object> pool;
    for (py::handle g : pool_obj) pool.push_back(py::reinterpret_borrow<py::object>(g));
    if (pool.empty()) {
        tb::raise(PyExc_RuntimeError,
            "VESK generator pool is empty \u2014 " + tb::empty_pool_advice(problem));
    }

    py::set checkpoints;
    py::object extra = opt.attr("get")("checkpoints");
    if (tb::truthy(extra)) {
        for (py::handle c : extra) checkpoints.add(c);
    }
    checkpoints.add(K);

    py::object H = tb::dict_copy(problem.attr("hamiltonian").attr("terms"));
    py::dict trajectory;

    std::vector<double> grads(pool.size());
    // Every backend call below may be native from end to end, with no Python
    // code that would notice Ctrl-C; look for it between the calls.
    tesvar::core::Interrupt interrupt = tb::python_interrupt();
    for (long long k = 0; k < n_steps; ++k) {
        for (std::size_t g = 0; g < pool.size(); ++g) {
            interrupt.poll();
            grads[g] = magnitude(backend.attr("gradient")(H, pool[g], occ));
        }
        interrupt.check_now();
        const py::object& A = pool[mc::argmax_first(grads)];
        py::object theta = backend.attr("optimal_theta")(H, A, occ, problem.attr("n_orb"));
        interrupt.check_now();
        H = backend.attr("rotate_single")(H, A, theta, py::arg("max_body") = py::none());
        interrupt.check_now();

        if (tb::truthy(opt["trunc_eps"])) {
            py::object eps = opt["trunc_eps"];
            py::object kept = collaborator("_l1_truncate")(H, eps);
            // A threshold above every coefficient would leave nothing to fold and
            // report the energy of an empty operator.
            if (py::len(kept) == 0 && py::len(H) != 0) {
                tb::raise(PyExc_ValueError, "trunc_eps=" + std::string(py::str(py::repr(eps))) +
                          " drops every term of the operator; use a smaller value");
            }
            H = kept;
        }
        py::int_ step(k + 1);
        if (checkpoints.contains(step)) {
            py::object eff = collaborator("downfold_to_active")(H, problem);
            py::object n_so = py::int_(2) * problem.attr("n_act");
            trajectory[step] = collaborator("fci_energy")(eff, n_so, problem.attr("n_act_elec"));
        }
    }

    py::object effective = collaborator("downfold_to_active")(H, problem);
    py::object energy = trajectory.contains(K) ? py::object(trajectory[K]) : py::none();

    py::dict traj_out;
    for (auto kv : trajectory) traj_out[py::str(kv.first)] = kv.second;
    py::dict observables;
    observables["n_generators"] = K;
    observables["pool_size"] = py::int_(pool.size());
    observables["trajectory"] = traj_out;

    return tb::make_result(kModule, "vesk", backend.attr("name"), problem.attr("e_ref"), effective,
                           energy, observables);
}

}  // namespace

PYBIND11_MODULE(vesk, m) {
    tb::module_startup(kModule);
    m.doc() = "Greedy single-generator rotation downfolding (VESK).";

    m.attr("np") = py::module_::import("numpy");
    py::object method_base = tb::bind_method_globals(m);
    m.attr("screened_doubles_pool") =
        py::module_::import("tesvar.core.amplitudes").attr("screened_doubles_pool");

    m.def("_l1_truncate", &l1_truncate, py::arg("op"), py::arg("eps"),
          "Keep the terms of `op` whose coefficient magnitude is at least `eps` "
          "(a new dict); a non-positive `eps` returns `op` itself.", tb::native_call);

    tb::ClassBuilder(m, "VESK", method_base)
        .attr("name", py::str("vesk"))
        .doc("Greedy single-generator rotations of the full Hamiltonian, folded to the active space.")
        .method("run", &run, py::arg("self"), py::arg("problem"), py::arg("backend"))
        .build();
}

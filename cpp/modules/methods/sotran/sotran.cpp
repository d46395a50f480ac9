// tesvar.methods.sotran: the projective eigensolver.
//
// The active problem is solved on the state vector: one real amplitude per
// pool excitation, applied as a product of exact factor exponentials, driven
// until the projective residuals vanish (quasi-Newton steps with DIIS). When
// QForte is installed and the unitary form is asked for, the problem is
// offered to QForte's own solver first.

#include "module.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <fcntl.h>

namespace py = pybind11;
namespace tb = tesvar::bind;

namespace tesvar::modules::sotran {
namespace {

// True for an exception of the Exception family (not KeyboardInterrupt,
// SystemExit, ...).
bool ordinary_failure(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::str qforte_pool_name(py::object pool_kind) {
    py::str kind = tb::exact_str(pool_kind, "pool_kind");
    const std::string k = kind.cast<std::string>();
    if (k == "d") return py::str("D");
    if (k == "gsd") return py::str("GSD");
    return py::str("SD");
}

// Keeps everything QForte and Psi4 print away from standard output while it
// lives: Python-level prints go to a discarded buffer, native ones (file
// descriptor 1) to the null device. sys.stdout is swapped and put back
// through the C API, which runs no Python code: putting it back can neither
// fail half way nor take a pending Ctrl-C, which stays pending for the
// interpreter to raise next.
class QuietStdout {
public:
    QuietStdout() {
        saved_stdout_ = py::reinterpret_borrow<py::object>(PySys_GetObject("stdout"));
        if (saved_stdout_ && !saved_stdout_.is_none() && py::hasattr(saved_stdout_, "flush")) {
            saved_stdout_.attr("flush")();
        }
        py::object sink = py::module_::import("io").attr("StringIO")();
        if (PySys_SetObject("stdout", sink.ptr()) != 0) throw py::error_already_set();
        swapped_ = true;
        std::fflush(stdout);
        saved_fd_ = ::dup(1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (saved_fd_ >= 0 && devnull >= 0) ::dup2(devnull, 1);
        if (devnull >= 0) ::close(devnull);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_fd_ >= 0) {
            ::dup2(saved_fd_, 1);
            ::close(saved_fd_);
        }
        if (swapped_) {
            // Only a failed allocation can make this fail; the error it would
            // set must not replace the one in flight, if any.
            py::error_scope keep;
            PySys_SetObject("stdout", saved_stdout_ ? saved_stdout_.ptr() : Py_None);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    py::object saved_stdout_;
    bool swapped_ = false;
    int saved_fd_ = -1;
};

py::tuple qforte_unitary_sotran(py::object problem, py::object pool_kind, py::object max_iter,
                                py::object res_tol) {
    py::module_ qforte = py::module_::import("qforte");
    if (!py::hasattr(qforte, "system_factory") || !py::hasattr(qforte, "UCCNPQE")) {
        tb::raise(PyExc_ImportError, "cannot import system_factory and UCCNPQE from qforte");
    }
    py::object system_factory = qforte.attr("system_factory");
    py::object UCCNPQE = qforte.attr("UCCNPQE");

    // QForte rebuilds the whole molecule: with frozen orbitals it would solve
    // a different Hamiltonian than this problem's.
    if (!no_frozen_orbitals(problem)) {
        tb::raise(PyExc_RuntimeError,
            "QForte solves the whole molecule; this problem has frozen core or virtual orbitals");
    }
    py::object extras = problem.attr("extras");
    py::object geometry = py::none();
    if (tb::truthy(extras)) geometry = extras.attr("get")("qforte_geometry");
    if (geometry.is_none()) {
        tb::raise(PyExc_RuntimeError,
            "no QForte-compatible molecular geometry available; using the NumPy reference on the "
            "active Hamiltonian");
    }
    py::object basis = extras.attr("get")("qforte_basis", "sto-3g");
    py::object charge = extras.attr("get")("qforte_charge", 0);
    py::object multiplicity = extras.attr("get")("qforte_multiplicity", 1);
    py::str pool_type = qforte_pool_name(pool_kind);

    py::object energy, iterations;
    {
        QuietStdout quiet;
        py::object mol = system_factory(py::arg("build_type") = "psi4",
                                        py::arg("mol_geometry") = geometry,
                                        py::arg("basis") = basis, py::arg("charge") = charge,
                                        py::arg("multiplicity") = multiplicity);
        py::object solver = UCCNPQE(mol);
        solver.attr("run")(py::arg("pool_type") = pool_type, py::arg("opt_thresh") = res_tol,
                           py::arg("opt_maxiter") = max_iter);
        energy = solver.attr("get_gs_energy")();
        // QForte counts its residual evaluations, one per iteration.
        if (py::hasattr(solver, "_n_pqe_iter")) {
            iterations = solver.attr("_n_pqe_iter");
        } else if (py::hasattr(solver, "_res_vec_evals")) {
            iterations = solver.attr("_res_vec_evals");
        } else {
            iterations = py::int_(0);
        }
    }
    return py::make_tuple(py::float_(energy), tb::to_int(iterations, "iterations"),
                          py::float_(tb::to_float(res_tol, "res_tol")));
}

std::string describe(const py::error_already_set& e) {
    py::object type = py::reinterpret_borrow<py::object>(e.type());
    std::string name = py::str(type.attr("__name__"));
    std::string text = py::str(e.value());
    return text.empty() ? name : name + ": " + text;
}

py::object try_qforte(py::object problem, py::object hermitian, py::object pool_kind,
                      py::object max_iter, py::object res_tol) {
    try {
        py::module_::import("qforte");
    } catch (py::error_already_set& e) {
        if (!ordinary_failure(e)) throw;
        return py::none();
    }
    if (!tb::truthy(hermitian)) return py::none();
    // Not offered at all: QForte would rebuild a problem without the frozen
    // orbitals' folding.
    if (!no_frozen_orbitals(problem)) return py::none();
    try {
        return collaborator("_qforte_unitary_sotran")(problem, pool_kind, max_iter, res_tol);
    } catch (py::error_already_set& e) {
        if (!ordinary_failure(e)) throw;
        const std::string why = describe(e);
        tb::warn("sotran: QForte failed (" + why +
                 "); solving with the NumPy reference instead");
        return py::none();
    }
}

py::object run(py::object self, py::object problem, py::object backend) {
    py::object opt = self.attr("options");
    const bool hermitian = tb::truthy(opt["sotran_hermitian"]);
    py::object pool = opt["sotran_pool"];
    py::object max_iter_raw = opt["sotran_max_iter"];
    py::int_ max_iter = PyLong_CheckExact(max_iter_raw.ptr())
                            ? py::reinterpret_borrow<py::int_>(max_iter_raw)
                            : tb::to_int(max_iter_raw, "sotran_max_iter");
    py::float_ res_tol(tb::to_float(opt["sotran_res_tol"], "sotran_res_tol"));

    py::object engine_out = collaborator("_try_qforte")(problem, py::bool_(hermitian), pool,
                                                        max_iter, res_tol);
    const char* engine = "qforte";
    if (engine_out.is_none()) {
        engine_out = collaborator("_numpy_reference_sotran")(
            problem, py::arg("hermitian") = py::bool_(hermitian), py::arg("pool_kind") = pool,
            py::arg("max_iter") = max_iter, py::arg("res_tol") = res_tol);
        engine = "numpy_reference";
    }
    py::tuple out = py::tuple(engine_out);
    if (out.size() != 3) {
        tb::raise(PyExc_ValueError, "an engine must return (energy, iterations, residual), not " +
                  std::to_string(out.size()) + " values");
    }

    py::dict observables;
    observables["hermitian"] = py::bool_(hermitian);
    observables["iterations"] = out[1];
    observables["residual"] = out[2];
    observables["pool"] = pool;
    observables["engine"] = py::str(engine);
    return tb::make_result(kModule, "sotran", backend.attr("name"), problem.attr("e_ref"),
                           py::none(), out[0], observables);
}

}  // namespace
}  // namespace tesvar::modules::sotran

PYBIND11_MODULE(sotran, m) {
    namespace sm = tesvar::modules::sotran;
    tb::module_startup(sm::kModule);
    m.doc() = "Projective eigensolver on the active state vector (SOTRAN).";

    m.attr("itertools") = py::module_::import("itertools");
    m.attr("np") = py::module_::import("numpy");
    py::module_ base = py::module_::import("tesvar.methods.base");
    m.attr("Method") = base.attr("Method");
    m.attr("Result") = base.attr("Result");

    sm::bind_solver(m);

    m.def("_qforte_pool_name", &sm::qforte_pool_name, py::arg("pool_kind"),
          "QForte's pool name for a sotran_pool value: SD, D or GSD (SD for unknown strings).",
          tb::native_call);
    m.def("_qforte_unitary_sotran", &sm::qforte_unitary_sotran, py::arg("problem"),
          py::arg("pool_kind"), py::arg("max_iter"), py::arg("res_tol"),
          "Solve with QForte's unitary projective solver: (energy, iterations, residual); "
          "raises on any failure.", tb::native_call);
    m.def("_try_qforte", &sm::try_qforte, py::arg("problem"), py::arg("hermitian"),
          py::arg("pool_kind"), py::arg("max_iter"), py::arg("res_tol"),
          "QForte's result for the unitary form of a problem without frozen orbitals, or None "
          "when QForte is missing, not asked for, or fails (with a RuntimeWarning).",
          tb::native_call);

    py::object method_base = base.attr("Method");
    tb::ClassBuilder(m, "SOTRAN", method_base)
        .attr("name", py::str("sotran"))
        .doc("Projective eigensolver: residual iteration on the active state vector.")
        .method("run", &sm::run, py::arg("self"), py::arg("problem"), py::arg("backend"))
        .build();
}

// tesvar.methods.pardine: the non-unitary coupled-cluster fold.
//
// The bare doubles cluster operator T (excitations only, no -T^dagger) gives
// H-bar = e^{-T} H e^{T} through one truncated BCH series on the backend; the
// external orbitals are projected out and the energy is the eigenvalue with
// the smallest real part of the non-Hermitian active operator.

#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <vector>

#include "arg_glue.hpp"
#include "method_glue.hpp"
#include "tesvar/core/input/keyword_registry.hpp"
#include "tesvar/core/methods/fold.hpp"

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace mc = tesvar::core::methods;
namespace ti = tesvar::core::input;
using tesvar::core::Complex;
using tesvar::core::Ladder;
using tesvar::core::opposite_spin_double;
using tesvar::core::Term;

namespace {

constexpr const char* kModule = "tesvar.methods.pardine";

// Sectors up to this size are diagonalised densely (every eigenvalue).
constexpr long long kDenseDim = 256;
// When the Arnoldi search fails, sectors up to this size are diagonalised
// densely instead (a few seconds at most); larger ones use shift-invert below
// a proven lower bound of the spectrum.
constexpr long long kDenseRetryDim = 2048;
// Distance of the shift below the Gershgorin bound, so the shifted matrix is
// never singular even when the bound is attained.
constexpr double kShiftMargin = 1.0;

constexpr const char* kNote =
    "effective Hamiltonian is NON-Hermitian (CCSD similarity transform); energy from "
    "scipy.sparse.linalg.eigs (smallest real part), not eigsh.";

constexpr tb::Collaborators collaborator{kModule};

// A Python term (pairs of index and action) as a core term.
Term core_term(py::handle term) {
    Term out;
    tb::for_each_ladder(term, [&](tb::LadderRead l, py::handle) { out.push_back(Ladder{l.index, l.action}); });
    return out;
}

py::dict cluster_operator_t2(py::object problem, py::object kind_obj, py::object tol_obj) {
    const double tol = tb::to_float(tol_obj, "tol");
    py::str kind = tb::exact_str(kind_obj, "kind");
    if (kind.equal(py::str("all_doubles"))) {
        tb::raise(PyExc_ValueError,
            "pardine needs amplitude-bearing doubles; set generator_pool to ccsd_screened / "
            "ccd_screened / mp2_screened (not all_doubles)");
    }
    py::object t2 = collaborator("compute_t2")(problem, kind);
    const std::vector<py::object> shape = tb::unpack(t2.attr("shape"), 4);
    const long long n_occ = tb::as_index(shape[0]);
    const long long n_vir = tb::as_index(shape[2]);

    py::dict T;
    for (long long i = 0; i < n_occ; ++i) {
        for (long long j = 0; j < n_occ; ++j) {
            for (long long a = 0; a < n_vir; ++a) {
                for (long long b = 0; b < n_vir; ++b) {
                    const double amp = tb::to_float(t2[py::make_tuple(i, j, a, b)], "t2 element");
                    if (!mc::enters_cluster(amp, tol)) continue;
                    T[tb::term_tuple(mc::cluster_term(opposite_spin_double(i, j, a, b, n_occ)))] =
                        py::cast(Complex(amp, 0.0));
                }
            }
        }
    }
    return T;
}

std::vector<Complex> as_complex_vector(py::handle w) {
    auto arr = py::array_t<Complex, py::array::c_style | py::array::forcecast>::ensure(w);
    if (!arr) throw py::error_already_set();
    return std::vector<Complex>(arr.data(), arr.data() + arr.size());
}

// Lowest-real-part eigenvalues after a failed Arnoldi search: the dense
// spectrum when the sector allows it, otherwise shift-invert just below the
// Gershgorin bound, where the eigenvalues nearest the shift are those with the
// smallest real part (shift-invert at 0 would return the states nearest 0,
// for a molecule the highest ones).
py::object retry_lowest(py::object sparse, long long dim, long long k, py::object eigs) {
    py::module_ np = py::module_::import("numpy");
    if (dim <= kDenseRetryDim) return np.attr("linalg").attr("eigvals")(sparse.attr("toarray")());
    py::object csr = sparse.attr("tocsr")();
    auto ints = [](py::handle a) {
        auto arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        if (!arr) throw py::error_already_set();
        return std::vector<std::int64_t>(arr.data(), arr.data() + arr.size());
    };
    const double bound = mc::gershgorin_lower_bound(static_cast<std::size_t>(dim),
                                                      ints(csr.attr("indptr")),
                                                      ints(csr.attr("indices")),
                                                      as_complex_vector(csr.attr("data")));
    if (!std::isfinite(bound)) {
        tb::raise(PyExc_ValueError, "the sector matrix has non-finite entries; no ground energy");
    }
    return eigs(sparse, py::arg("k") = k, py::arg("sigma") = bound - kShiftMargin,
                py::arg("which") = "LM", py::arg("return_eigenvectors") = false,
                py::arg("maxiter") = 5000);
}

py::tuple nonhermitian_ground_energy(py::object hamiltonian, py::object n_spinorb_obj,
                                     py::object n_elec_obj) {
    py::int_ n_spinorb = tb::take_int(n_spinorb_obj, "n_spinorb");
    py::int_ n_elec = tb::take_int(n_elec_obj, "n_elec");
    py::object sparse_operator =
        py::module_::import("openfermion.linalg").attr("get_number_preserving_sparse_operator");
    py::object as_fermion_operator =
        py::module_::import("tesvar.core.analysis").attr("_as_fermion_operator");

    py::object sparse = sparse_operator(as_fermion_operator(hamiltonian), n_spinorb, n_elec,
                                        py::arg("spin_preserving") = false);
    const long long dim = tb::as_index(py::tuple(sparse.attr("shape"))[0]);

    py::object w;
    if (dim <= kDenseDim) {
        w = py::module_::import("numpy").attr("linalg").attr("eigvals")(sparse.attr("toarray")());
    } else {
        py::object eigs = py::module_::import("scipy.sparse.linalg").attr("eigs");
        const long long k = std::min<long long>(6, dim - 2);
        try {
            w = eigs(sparse, py::arg("k") = k, py::arg("which") = "SR",
                     py::arg("return_eigenvectors") = false, py::arg("maxiter") = 5000);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            w = retry_lowest(sparse, dim, k, eigs);
        }
    }
    const std::vector<Complex> values = as_complex_vector(w);
    const Complex gs = values[mc::argmin_real(values)];
    return py::make_tuple(py::float_(gs.real()), py::float_(gs.imag()));
}

double nonhermiticity_l1(py::object op) {
    mc::TermList terms;
    tb::for_each_item(op, [&](py::handle term, py::handle c) {
        terms.emplace_back(core_term(term), tb::to_complex(c));
    });
    return mc::nonhermiticity_l1(terms);
}

py::object run(py::object self, py::object problem, py::object backend) {
    py::object opt = self.attr("options");
    py::int_ n_comm = tb::to_int(opt["ccsd_n_comm"], "ccsd_n_comm");
    py::int_ max_body = tb::to_int(opt["ccsd_max_body"], "ccsd_max_body");
    py::object kind = opt["generator_pool"];
    py::object tol = opt["pool_tol"];
    // Below two-body the transform would cut the Hamiltonian's own electron
    // repulsion and the energy would mean nothing.
    const long long min_body = ti::int_range("ccsd_max_body").lo;
    if (py::int_(min_body) > max_body) {
        tb::raise(PyExc_ValueError, "ccsd_max_body must be at least " +
                  std::to_string(min_body) + ", not " + std::string(py::str(max_body)));
    }
    // Without a commutator T never enters: the run would pass off the bare
    // Hamiltonian's energy on the window as the fold's.
    if (py::int_(0) >= n_comm) {
        tb::warn("pardine: ccsd_n_comm = " + std::string(py::str(n_comm)) +
                 " takes no commutator: the cluster operator is not applied and the energy is "
                 "that of the unfolded Hamiltonian on the active space");
    }
    py::object T = collaborator("_cluster_operator_t2")(problem, py::arg("kind") = kind,
                                                        py::arg("tol") = tol);
    const std::size_t n_cluster = py::len(T);
    if (n_cluster == 0) {
        tb::raise(PyExc_RuntimeError,
            "Pardine cluster operator is empty \u2014 " +
            tb::empty_pool_advice(problem, "loosen pool_tol or check that the active space "
                                           "couples to external orbitals"));
    }

    py::dict H = tb::dict_copy(problem.attr("hamiltonian").attr("terms"));
    py::object hbar = backend.attr("similarity_transform")(H, T, py::arg("n_comm") = n_comm,
                                                           py::arg("max_body") = max_body);
    py::object effective = collaborator("downfold_to_active")(hbar, problem);
    const std::vector<py::object> ground = tb::unpack(
        collaborator("_nonhermitian_ground_energy")(
            effective, py::int_(2) * problem.attr("n_act"), problem.attr("n_act_elec")),
        2);
    py::object l1 = collaborator("_nonhermiticity_l1")(effective);

    py::object backend_name = backend.attr("name");
    py::object e_ref = problem.attr("e_ref");
    py::dict observables;
    observables["hermitian"] = py::bool_(false);
    observables["note"] = py::str(kNote);
    observables["n_comm"] = n_comm;
    observables["max_body"] = max_body;
    observables["cluster_terms"] = py::int_(n_cluster);
    observables["eigenvalue_imag"] = ground[1];
    observables["nonhermiticity_l1"] = l1;
    return tb::make_result(kModule, "pardine", backend_name, e_ref, effective, ground[0],
                           observables);
}

}  // namespace

PYBIND11_MODULE(pardine, m) {
    tb::module_startup(kModule);
    m.doc() = "Non-unitary coupled-cluster fold with a non-Hermitian ground energy (Pardine).";

    m.attr("np") = py::module_::import("numpy");
    py::object method_base = tb::bind_method_globals(m, /*with_fci_energy=*/false);
    m.attr("compute_t2") = py::module_::import("tesvar.core.amplitudes").attr("compute_t2");

    m.def("_cluster_operator_t2", &cluster_operator_t2, py::arg("problem"), py::kw_only(),
          py::arg("kind"), py::arg("tol"),
          "Bare doubles cluster operator T: every opposite-spin double with |t2| >= tol as "
          "{a+(a up) a+(b down) a(j down) a(i up): t2[i, j, a, b]} (no adjoint).", tb::native_call);
    m.def("_nonhermitian_ground_energy", &nonhermitian_ground_energy, py::arg("hamiltonian"),
          py::arg("n_spinorb"), py::arg("n_elec"),
          "(real, imag) of the eigenvalue with the smallest real part in the n_elec-electron "
          "sector of a possibly non-Hermitian operator.", tb::native_call);
    m.def("_nonhermiticity_l1", &nonhermiticity_l1, py::arg("op"),
          "Sum of |c| over the canonical normal form of op - op^dagger (0 for a Hermitian "
          "operator).", tb::native_call);

    tb::ClassBuilder(m, "Pardine", method_base)
        .attr("name", py::str("pardine"))
        .doc("Non-unitary coupled-cluster similarity-transform fold.")
        .method("run", &run, py::arg("self"), py::arg("problem"), py::arg("backend"))
        .build();
}

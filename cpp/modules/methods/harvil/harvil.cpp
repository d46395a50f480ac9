// tesvar.methods.harvil: the truncated-BCH unitary coupled-cluster fold.
//
// CCSD doubles whose amplitude lies in a user band and that reach outside the
// active space are summed into one anti-Hermitian generator; one truncated
// similarity transform folds them into the Hamiltonian, which is then
// projected to the active space and diagonalised.

#include <cmath>
#include <string>
#include <vector>

#include "tesvar/core/input/keyword_registry.hpp"
#include "tesvar/core/methods/methods.hpp"
#include "arg_glue.hpp"
#include "method_glue.hpp"
#include "term_reader.hpp"

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace mc = tesvar::core::methods;
namespace ti = tesvar::core::input;
using tesvar::core::ActiveWindow;
using tesvar::core::opposite_spin_double;
using tesvar::core::tau_term;

namespace {

constexpr const char* kModule = "tesvar.methods.harvil";

// A rise of the Hartree-Fock value above this many hartree means the fold
// corrupts rather than folds.
constexpr double kRiseTolerance = 0.005;

constexpr tb::Collaborators collaborator{kModule};

// <HF|op|HF> on the determinant, from the backend's canonical form of op. The
// backends' own Hartree-Fock values disagree in sign on two- and three-body
// diagonal terms, so only this tells whether the fold raised the energy.
double determinant_energy(py::handle backend, py::handle op, py::handle occupied) {
    py::object canonical = backend.attr("normal_order")(op);
    return tb::determinant_value(canonical, occupied).real();
}

py::tuple build_sigma(py::object t2, py::object n_core_obj, py::object n_act_obj,
                      py::object band_lo_obj, py::object band_hi_obj,
                      py::object externals_obj) {
    const long long n_core = tb::number_to_ll(n_core_obj, "n_core");
    const long long n_act = tb::number_to_ll(n_act_obj, "n_act");
    const double band_lo = tb::to_float(band_lo_obj, "band_lo");
    const double band_hi = tb::to_float(band_hi_obj, "band_hi");
    const bool externals_only = tb::truthy(externals_obj);

    py::module_ of = py::module_::import("openfermion");
    py::object FermionOperator = of.attr("FermionOperator");
    py::object hermitian_conjugated = of.attr("hermitian_conjugated");
    py::object normal_ordered = of.attr("normal_ordered");

    const std::vector<py::object> shape = tb::unpack(t2.attr("shape"), 4);
    const long long n_occ = tb::as_index(shape[0]);
    const long long n_vir = tb::as_index(shape[2]);
    const ActiveWindow window(n_core, n_act);

    py::object sigma = FermionOperator();
    long long n_folded = 0;
    double l1_kept = 0.0;
    // Large amplitude tensors take a while here; Ctrl-C must still stop it.
    tesvar::core::Interrupt interrupt = tb::python_interrupt();
    for (long long i = 0; i < n_occ; ++i) {
        for (long long j = 0; j < n_occ; ++j) {
            for (long long a = 0; a < n_vir; ++a) {
                for (long long b = 0; b < n_vir; ++b) {
                    interrupt.tick();
                    // The coefficient on this term layout is -t2 to first order
                    // in PySCF's convention (the term is minus the usual
                    // a+ b+ j i ordering).
                    const double amp =
                        -tb::to_float(t2[py::make_tuple(i, j, a, b)], "t2 element");
                    const auto d = opposite_spin_double(i, j, a, b, n_occ);
                    if (!mc::passes_externals_filter(d, window, externals_only)) continue;
                    const double m = std::abs(amp);
                    if (!mc::in_band(m, band_lo, band_hi)) continue;

                    py::tuple E = tb::term_tuple(tau_term(d));
                    py::object A = FermionOperator(E, amp);
                    py::object pair = A - hermitian_conjugated(A);
                    PyObject* sum = PyNumber_InPlaceAdd(sigma.ptr(), pair.ptr());
                    if (sum == nullptr) throw py::error_already_set();
                    sigma = py::reinterpret_steal<py::object>(sum);
                    ++n_folded;
                    l1_kept += m;
                }
            }
        }
    }
    sigma = normal_ordered(sigma);

    py::dict out;
    const py::dict terms = py::object(sigma.attr("terms")).cast<py::dict>();
    tb::for_each_term(terms, [&](py::handle term, py::handle coefficient) {
        out[term] = py::cast(tb::to_complex(coefficient));
    });
    return py::make_tuple(out, n_folded, l1_kept);
}

// What shrinks the fold's transform, for a message when it outgrows the
// memory: a lower body rank or fewer commutators keep fewer terms; a narrower
// band, or the doubles that touch the window left out, fold fewer doubles.
// An option already at its least value is not offered.
std::string shrink_advice(const py::int_& max_body, const py::int_& n_comm, double band_lo,
                          double band_hi, bool externals_only) {
    std::vector<std::string> ways;
    if (py::int_(ti::int_range("harvil_max_body").lo) < max_body) {
        ways.push_back("lower harvil_max_body (now " + std::string(py::str(max_body)) + ")");
    }
    if (py::int_(ti::int_range("harvil_n_comm").lo) < n_comm) {
        ways.push_back("lower harvil_n_comm (now " + std::string(py::str(n_comm)) + ")");
    }
    ways.push_back("narrow the amplitude band (now harvil_band_lo " + tb::fmt(band_lo, "g") +
                   ", harvil_band_hi " + tb::fmt(band_hi, "g") + ")");
    if (!externals_only) ways.push_back("set harvil_externals_only true (now false)");
    std::string text;
    for (std::size_t k = 0; k < ways.size(); ++k) {
        if (k > 0) text += k + 1 == ways.size() ? " or " : ", ";
        text += ways[k];
    }
    return text + " so that the transform keeps fewer terms";
}

py::object run(py::object self, py::object problem, py::object backend) {
    py::object opt = self.attr("options");
    py::int_ n_comm = tb::to_int(opt["harvil_n_comm"], "harvil_n_comm");
    const double band_lo = tb::to_float(opt["harvil_band_lo"], "harvil_band_lo");
    const double band_hi = tb::to_float(opt["harvil_band_hi"], "harvil_band_hi");
    const bool externals_only = tb::truthy(opt["harvil_externals_only"]);
    py::int_ max_body = tb::to_int(opt["harvil_max_body"], "harvil_max_body");
    // No commutator would leave the Hamiltonian unfolded while the run
    // reports every double as folded.
    const long long min_comm = ti::int_range("harvil_n_comm").lo;
    if (py::int_(min_comm) > n_comm) {
        tb::raise(PyExc_ValueError, "harvil_n_comm must be an integer of at least " +
                  std::to_string(min_comm) + ", not " + std::string(py::str(n_comm)));
    }
    // Below two-body the transform would cut the Hamiltonian's own electron
    // repulsion and the energy would mean nothing.
    const long long min_body = ti::int_range("harvil_max_body").lo;
    if (py::int_(min_body) > max_body) {
        tb::raise(PyExc_ValueError, "harvil_max_body must be at least " +
                  std::to_string(min_body) + ", not " + std::string(py::str(max_body)));
    }

    py::object occ = problem.attr("occupied");
    py::object t2 = collaborator("compute_t2")(problem, py::arg("kind") = "ccsd_screened");
    const std::vector<py::object> built = tb::unpack(collaborator("_build_sigma")(
        t2, py::arg("n_core") = problem.attr("n_core"), py::arg("n_act") = problem.attr("n_act"),
        py::arg("band_lo") = band_lo, py::arg("band_hi") = band_hi,
        py::arg("externals_only") = externals_only), 3);
    py::object sigma = built[0];
    py::object n_folded = built[1];
    py::object l1_kept = built[2];

    py::dict H = tb::dict_copy(problem.attr("hamiltonian").attr("terms"));
    const double e_hf_before = determinant_energy(backend, H, occ);

    py::object hbar;
    double dE_hf_mHa = 0.0;
    if (py::int_(0).equal(n_folded)) {
        tb::warn("HARVIL: no external doubles in band [" + tb::fmt(band_lo, "g") + ", " +
                 tb::fmt(band_hi, "g") + ") \u2014 fold is a no-op (returning bare H).");
        hbar = H;
    } else {
        hbar = tb::within_memory(
            "HARVIL",
            [&] {
                return backend.attr("similarity_transform")(H, sigma, py::arg("n_comm") = n_comm,
                                                            py::arg("max_body") = max_body);
            },
            [&] { return shrink_advice(max_body, n_comm, band_lo, band_hi, externals_only); });
        tb::python_interrupt().check_now();
        const double e_hf_after = determinant_energy(backend, hbar, occ);
        dE_hf_mHa = (e_hf_after - e_hf_before) * 1000.0;
        if (e_hf_after > e_hf_before + kRiseTolerance) {
            tb::warn("HARVIL fold RAISED \u27e8HF|H|HF\u27e9 by " +
                     tb::fmt(dE_hf_mHa, "+.1f") +
                     " mHa \u2014 the fold is corrupting, not folding.  Check the amplitude "
                     "sign (amp=-t2) and harvil_externals_only.");
        }
    }

    py::object effective = collaborator("downfold_to_active")(hbar, problem);
    py::object energy = collaborator("fci_energy")(effective, py::int_(2) * problem.attr("n_act"),
                                                   problem.attr("n_act_elec"));

    py::dict observables;
    observables["sigma_terms"] = py::int_(py::len(sigma));
    observables["n_folded"] = n_folded;
    observables["sigma_l1"] = l1_kept;
    observables["n_comm"] = n_comm;
    observables["max_body"] = max_body;
    py::list band;
    band.append(py::float_(band_lo));
    band.append(py::float_(band_hi));
    observables["band"] = band;
    observables["externals_only"] = py::bool_(externals_only);
    observables["dE_hf_mHa"] = py::float_(dE_hf_mHa);

    return tb::make_result(kModule, "harvil", backend.attr("name"), problem.attr("e_ref"),
                           effective, energy, observables);
}

}  // namespace

PYBIND11_MODULE(harvil, m) {
    tb::module_startup(kModule);
    m.doc() = "Truncated-BCH unitary coupled-cluster fold (HARVIL).";

    m.attr("np") = py::module_::import("numpy");
    py::object method_base = tb::bind_method_globals(m);
    m.attr("compute_t2") = py::module_::import("tesvar.core.amplitudes").attr("compute_t2");

    m.def("_build_sigma", &build_sigma, py::arg("t2"), py::kw_only(), py::arg("n_core"),
          py::arg("n_act"), py::arg("band_lo"), py::arg("band_hi"), py::arg("externals_only"),
          "Sum of the banded, externally reaching opposite-spin doubles as one anti-Hermitian "
          "generator: returns (sigma, n_folded, l1_kept).", tb::native_call);

    tb::ClassBuilder(m, "HARVIL", method_base)
        .attr("name", py::str("harvil"))
        .doc("Unitary coupled-cluster fold by one truncated BCH transform.")
        .method("run", &run, py::arg("self"), py::arg("problem"), py::arg("backend"))
        .build();
}

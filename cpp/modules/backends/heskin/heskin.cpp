// tesvar.backends.heskin: the reference operator backend. The operator algebra
// is OpenFermion's, imported inside each operation so that the module loads
// without it; series, cuts, truncation, the Hartree-Fock sums and the angle
// search (with its energies) are native.
#include "module.hpp"
#include "tesvar/core/series/series.hpp"

namespace py = pybind11;
namespace hk = tesvar::modules::heskin;
namespace tb = tesvar::bind;
namespace ts = tesvar::core::series;

// Runs at import and publishes the operations as methods of one class, plus three
// underscore-prefixed module functions. The transforms and gradient look up commutator,
// _truncate_body and hf_expectation on the instance by name, so these bindings must keep their
// spelling.
PYBIND11_MODULE(heskin, m) {
    tb::module_startup("tesvar.backends.heskin");
    m.doc() = "Reference operator backend on OpenFermion.";

    m.attr("math") = py::module_::import("math");
    py::object backend = tb::bind_backend_globals(m);

    // Coefficients still become complex, and a factor tuple longer than two raises.
    m.def("_to_of", &hk::to_of, py::arg("op"),
          "Convert a FermionOp into an OpenFermion FermionOperator, terms as given.",
          tb::native_call);
    // The comparison is strict: with tol 0.5, a coefficient of 0.6 stays and 0.5 goes.
    m.def(
        "_from_of",
        [](py::handle fo, py::handle tol) { return hk::from_of(fo, tb::to_float(tol, "tol")); },
        py::arg("fo"), py::arg("tol") = ts::kAlgebraCut,
        "FermionOp of fo.terms, keeping coefficients of magnitude above tol.", tb::native_call);

    tb::ClassBuilder cls(m, "Heskin", backend);
    cls.doc("Reference backend: operator algebra on OpenFermion.")
        .attr("name", py::str("openfermion"))
        .method("commutator", &hk::commutator, py::arg("self"), py::arg("a"), py::arg("b"))
        .method("multiply", &hk::multiply, py::arg("self"), py::arg("a"), py::arg("b"))
        .method("normal_order", &hk::normal_order, py::arg("self"), py::arg("a"))
        .method("_truncate_body", &hk::truncate_body, py::arg("self"), py::arg("op"),
                py::arg("max_body"));
    // The tomrel gradient takes its native path only if hf_expectation in this class's __dict__ is
    // an instance method wrapping a C function; another kind of binding would send it down the
    // dictionary path.
    tb::add_transform_methods<&hk::similarity_transform, &hk::rotate_single>(cls)
        .method("optimal_theta", &hk::optimal_theta, py::arg("self"), py::arg("h"),
                py::arg("generator"), py::arg("occupied"), py::arg("n_orb"))
        .method("hf_expectation", &hk::hf_expectation, py::arg("self"), py::arg("h"),
                py::arg("occupied"))
        .method("gradient", &hk::gradient, py::arg("self"), py::arg("h"), py::arg("generator"),
                py::arg("occupied"))
        .build();

    // The empty term gives True. ((2, 1), (2, 0)) gives True for occ {2} but False for {3}.
    m.def("_diagonal_on", &hk::diagonal_on, py::arg("term"), py::arg("occ"),
          "Whether term is number-diagonal with every creator in occ.", tb::native_call);
}

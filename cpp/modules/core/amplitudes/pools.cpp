// Generator pools of tesvar.core.amplitudes: unit anti-Hermitian doubles
// {τ: 1, τ†: −1}, screened by amplitude or taken all at once.
#include "module.hpp"
#include "term_reader.hpp"

#include "tesvar/core/amplitudes/doubles.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace amp = tesvar::core::amplitudes;
using namespace tesvar::bind;
using tesvar::core::ActiveWindow;
using tesvar::core::DoubleExcitation;

namespace {

// An entry is OpenFermion's τ − hermitian_conjugated(τ) in dictionary form.
// It is built here directly (one operator per double would dominate the
// cost), but the library stays a requirement of every pool kind.
void require_openfermion() {
    py::module_ of = py::module_::import("openfermion");
    (void)of.attr("FermionOperator");
    (void)of.attr("hermitian_conjugated");
}

// {τ: 1+0j, τ†: −1+0j}, τ as formed (not normal-ordered), τ first.
py::dict make_entry(const DoubleExcitation& d) {
    py::tuple tau = py::make_tuple(ladder_tuple(d.c1, 1), ladder_tuple(d.c2, 1),
                                   ladder_tuple(d.r1, 0), ladder_tuple(d.r2, 0));
    py::tuple dag = py::make_tuple(ladder_tuple(d.r2, 1), ladder_tuple(d.r1, 1),
                                   ladder_tuple(d.c2, 0), ladder_tuple(d.c1, 0));
    py::dict entry;
    entry[tau] = std::complex<double>(1.0, 0.0);
    entry[dag] = std::complex<double>(-1.0, 0.0);
    return entry;
}

py::list make_pool(const std::vector<DoubleExcitation>& doubles) {
    py::list pool;
    for (const auto& d : doubles) pool.append(make_entry(d));
    return pool;
}

// Every double of the problem from its occupied set to the rest of its
// spin-orbitals; `internal(p)` says whether spin-orbital p is internal.
py::list all_doubles(const py::object& problem, const std::function<bool(std::int64_t)>& internal) {
    const std::int64_t n_orb = index_value(problem.attr("n_orb"), "n_orb");
    const py::object occupied = problem.attr("occupied");

    std::vector<amp::SpinOrbital> occ;
    for (py::handle e : py::module_::import("builtins").attr("sorted")(occupied)) {
        const std::int64_t p = index_value(e, "an occupied spin-orbital");
        occ.push_back({p, internal(p)});
    }
    std::int64_t n_spin = 0;
    if (__builtin_mul_overflow(n_orb, std::int64_t{2}, &n_spin)) {
        raise(PyExc_ValueError, "n_orb = " + std::to_string(n_orb) + " is too large");
    }
    std::vector<amp::SpinOrbital> vir;
    for (std::int64_t p = 0; p < n_spin; ++p) {
        const int in_occ = PySequence_Contains(occupied.ptr(), py::int_(p).ptr());
        if (in_occ < 0) throw py::error_already_set();
        if (!in_occ) vir.push_back({p, internal(p)});
    }
    return make_pool(amp::all_coupled_doubles(occ, vir));
}

py::list all_active_coupled_doubles(py::object problem, py::object internal_obj) {
    const py::set internal = exact_set(internal_obj, "internal");
    require_openfermion();
    return all_doubles(problem, [&internal](std::int64_t p) { return internal.contains(py::int_(p)); });
}

// The array that the screen reads: t2 as float64, C-contiguous (a copy only
// when it is not that already).
amp::AmplitudeView view_of(const py::array_t<double, py::array::c_style>& arr,
                            const std::vector<py::object>& shape) {
    amp::AmplitudeView v;
    v.data = arr.data();
    for (int k = 0; k < 4; ++k) {
        v.shape[k] = index_value(shape[k], "an amplitude tensor dimension");
        if (v.shape[k] != arr.shape(k)) raise(PyExc_ValueError, "amplitude tensor shape changed while read");
        v.strides[k] = arr.strides(k) / static_cast<py::ssize_t>(sizeof(double));
    }
    return v;
}

py::list screened_doubles_pool(const py::object& missing, py::object problem, py::object kind_obj,
                               py::object tol_obj) {
    std::vector<std::string> absent;
    if (kind_obj.is(missing)) absent.push_back("'kind'");
    if (tol_obj.is(missing)) absent.push_back("'tol'");
    if (absent.size() == 1) {
        raise(PyExc_TypeError, "screened_doubles_pool() missing 1 required keyword-only argument: " +
              absent[0]);
    }
    if (absent.size() == 2) {
        raise(PyExc_TypeError,
            "screened_doubles_pool() missing 2 required keyword-only arguments: 'kind' and 'tol'");
    }
    const py::str kind = exact_str(kind_obj, "kind");
    const double tol = to_float(tol_obj, "tol");
    require_openfermion();

    const ActiveWindow window(index_value(problem.attr("n_core"), "n_core"),
                                    index_value(problem.attr("n_act"), "n_act"));
    const int is_all = PyUnicode_CompareWithASCIIString(kind.ptr(), "all_doubles");
    if (PyErr_Occurred()) throw py::error_already_set();
    if (is_all == 0) {
        return all_doubles(problem, [&window](std::int64_t p) { return window.contains(p); });
    }

    const py::object t2 = lookup("tesvar.core.amplitudes", "compute_t2")(problem, kind);
    const std::vector<py::object> shape = unpack(t2.attr("shape"), 4);
    const py::array_t<double, py::array::c_style> arr(t2);
    return make_pool(amp::screened_opposite_spin_doubles(view_of(arr, shape), tol, window));
}

}  // namespace

void tesvar::modules::amplitudes::register_pools(py::module_& m) {
    // Marks a keyword argument that was not given, so the error can name it.
    py::object missing = py::module_::import("builtins").attr("object")();
    m.def(
        "screened_doubles_pool",
        [missing](py::object problem, py::object kind, py::object tol) {
            return screened_doubles_pool(missing, std::move(problem), std::move(kind), std::move(tol));
        },
        py::arg("problem"), py::kw_only(), py::arg_v("kind", missing, "<required>"),
        py::arg_v("tol", missing, "<required>"),
        "Pool of unit anti-Hermitian doubles {tau: 1, tau^dagger: -1}.\n\n"
        "kind \"all_doubles\" gives every double not wholly inside the active window;\n"
        "\"mp2_screened\", \"ccd_screened\" or any other string (CCSD) give the\n"
        "opposite-spin doubles with |2*t2| >= tol outside the window, in i, j, a, b order.",
        native_call);
    m.def("_all_active_coupled_doubles", &all_active_coupled_doubles, py::arg("problem"),
          py::arg("internal"),
          "Every double i < j -> a < b of the problem not wholly inside `internal`.", native_call);
}

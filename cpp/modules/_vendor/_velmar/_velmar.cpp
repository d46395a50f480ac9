// _velmar: the native operator kernel. Converts the caller's term tuples and
// coefficient dictionaries into packed strings, runs the kernel core on them
// and returns the accumulator as a new dictionary {term tuple: complex}.
#include "tesvar/core/velmar/velmar.hpp"
#include "tesvar_bind.hpp"
#include "kernel_product.hpp"
#include "ladder_strings.hpp"

namespace py = pybind11;
namespace v = tesvar::core::velmar;
namespace tb = tesvar::bind;

namespace {

py::dict fast_normal_order(py::tuple term) {
    const v::LadderString s = tb::pack_term(term.ptr());
    v::OrderedAcc acc(64);
    v::normal_order_string(s, acc, v::Complex(1.0, 0.0));
    return tb::acc_to_dict(acc);
}

// Infinite and NaN coefficients are computed with here; only the CPU backend
// hands them elsewhere.
py::dict fast_mul(py::dict a, py::dict b) { return tb::kernel_product<false>(a, b, false); }
py::dict fast_comm(py::dict a, py::dict b) { return tb::kernel_product<false>(a, b, true); }

}  // namespace

PYBIND11_MODULE(_velmar, m) {
    tesvar::bind::require_python_311("_velmar");
    m.doc() = "C++ kernel for fermionic normal-ordering, mul, comm";
    m.def("fast_normal_order", &fast_normal_order,
          "Normal-order a single ladder string (tuple) \u2192 dict {tuple: complex}");
    m.def("fast_mul", &fast_mul, "A \u00b7 B, normal-ordered.  A, B: dict {tuple: complex}");
    m.def("fast_comm", &fast_comm,
          "[A, B] = A\u00b7B \u2212 B\u00b7A, normal-ordered.  A, B: dict {tuple: complex}");
}

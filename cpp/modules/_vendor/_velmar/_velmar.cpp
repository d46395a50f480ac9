// _velmar: the native operator kernel. Converts the caller's term tuples and
// coefficient dictionaries into packed strings, runs the kernel core on them
// and returns the accumulator as a new dictionary {term tuple: complex}.
// Indices are read as signed bytes, -128 to 127 (kernel_calls.hpp).
#include "kernel_calls.hpp"
#include "tesvar_bind.hpp"

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace tk = tesvar::bind::kernel;

namespace {

constexpr tb::IndexRange kRange = tb::IndexRange::Signed;

py::dict fast_normal_order(py::tuple term) { return tk::normal_order<kRange>(term.ptr()); }
py::dict fast_mul(py::dict a, py::dict b) { return tk::product<kRange>(a.ptr(), b.ptr(), false); }
py::dict fast_comm(py::dict a, py::dict b) { return tk::product<kRange>(a.ptr(), b.ptr(), true); }

}  // namespace

PYBIND11_MODULE(_velmar, m) {
    tesvar::bind::require_python_311("_velmar");
    m.doc() = "C++ kernel for fermionic normal-ordering, mul, comm";
    m.def("fast_normal_order", &fast_normal_order,
          "Normal-order a single ladder string (tuple) \u2192 dict {tuple: complex}",
          tb::native_call);
    m.def("fast_mul", &fast_mul, "A \u00b7 B, normal-ordered.  A, B: dict {tuple: complex}",
          tb::native_call);
    m.def("fast_comm", &fast_comm,
          "[A, B] = A\u00b7B \u2212 B\u00b7A, normal-ordered.  A, B: dict {tuple: complex}",
          tb::native_call);
}

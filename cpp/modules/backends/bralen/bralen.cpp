// tesvar.backends.bralen: the GPU backend. Operators live as arrays of 128-bit
// Majorana masks with complex coefficients in the array namespace that _xp()
// returns (CuPy); products are XOR of masks with a popcount-parity sign. The
// array work is driven from here through that namespace's functions, and every
// private operation is looked up on the class, so a subclass (or a replaced
// _xp) changes what runs.
#include "module.hpp"
#include "operator_glue.hpp"
#include "transforms.hpp"

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace bl = tesvar::modules::bralen;

namespace {

// True when CuPy imports and reports a CUDA device; any ordinary failure on the
// way (no CuPy, no driver, no device) means the backend cannot run here.
bool available(py::handle) {
    try {
        py::module_ cupy = py::module_::import("cupy");
        py::object count = cupy.attr("cuda").attr("runtime").attr("getDeviceCount")();
        return py::bool_(count > py::int_(0));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object xp() { return py::module_::import("cupy"); }

}  // namespace

PYBIND11_MODULE(bralen, m) {
    tb::module_startup("tesvar.backends.bralen");
    m.doc() = "GPU operator backend on bit-packed Majorana monomials (CuPy).";

    m.attr("math") = py::module_::import("math");
    py::object backend = tb::bind_backend_globals(m);
    m.attr("_TOL") = py::float_(1e-10);

    tb::ClassBuilder cls(m, "Bralen", backend);
    cls.doc("Operator algebra on a CuPy bit-packed Majorana kernel (NVIDIA GPU).")
        .attr("name", py::str("gpu"))
        .method("available", &available, py::arg("self"))
        .static_method("_xp", &xp);
    bl::add_algebra(cls);
    bl::add_transforms(cls);
    cls.build();
}

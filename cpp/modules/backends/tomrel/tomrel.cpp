// tesvar.backends.tomrel: the CPU backend. Products and commutators run in the
// native kernel _velmar (imported from the package's _vendor directory at
// load); the Hartree–Fock scalars go to a private reference backend.
#include <string>

#include "module.hpp"
#include "tesvar/core/series/series.hpp"

namespace py = pybind11;
namespace tr = tesvar::modules::tomrel;
namespace tb = tesvar::bind;
namespace ts = tesvar::core::series;

namespace {

PyObject* keep(py::handle obj) {
    obj.inc_ref();  // held for the life of the process, like the module itself
    return obj.ptr();
}

// The kernel counts as the native one when it is the extension module that
// sits in our own _vendor directory; anything else (a stand-in found earlier on
// the path, a module put into sys.modules) is only ever called through Python.
bool is_vendor_kernel(py::handle kernel, py::handle vendor_dir) {
    if (!py::hasattr(kernel, "__file__")) return false;
    py::object path = py::module_::import("os").attr("path");
    py::object file = kernel.attr("__file__");
    if (!py::isinstance<py::str>(file)) return false;
    const bool here = path.attr("realpath")(path.attr("dirname")(file))
                          .equal(path.attr("realpath")(vendor_dir));
    if (!here) return false;
    for (const char* name : {"fast_normal_order", "fast_mul", "fast_comm"}) {
        if (!py::hasattr(kernel, name) || !PyCFunction_Check(kernel.attr(name).ptr())) return false;
    }
    return true;
}

void load_kernel(py::module_& m, py::handle vendor_dir) {
    tr::ModuleState& st = tr::state();
    try {
        py::object kernel = py::module_::import("_velmar");
        m.attr("_kernel") = kernel;
        m.attr("_kernel_error") = py::none();
        if (is_vendor_kernel(kernel, vendor_dir)) {
            st.kernel = keep(kernel);
            st.fast_comm = keep(kernel.attr("fast_comm"));
            st.fast_mul = keep(kernel.attr("fast_mul"));
            st.fast_normal_order = keep(kernel.attr("fast_normal_order"));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The backend then reports itself unavailable; the reason is kept for
        // the error of any operation that needs the kernel.
        const std::string reason = py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
                                   py::str(e.value()).cast<std::string>();
        m.attr("_kernel") = py::none();
        m.attr("_kernel_error") = py::str(reason);
    }
}

// Tomrel(): a private reference backend, imported at construction.
void construct(py::handle self) {
    py::module_ heskin = py::module_::import("tesvar.backends.heskin");
    if (!py::hasattr(heskin, "Heskin")) {
        tb::raise(PyExc_ImportError, "cannot import name 'Heskin' from 'tesvar.backends.heskin'");
    }
    self.attr("_ref") = heskin.attr("Heskin")();
}

}  // namespace

PYBIND11_MODULE(tomrel, m) {
    tb::module_startup("tesvar.backends.tomrel");
    m.doc() = "CPU operator backend on the native kernel _velmar.";

    m.attr("math") = py::module_::import("math");
    py::module_ os = py::module_::import("os");
    py::module_ sys = py::module_::import("sys");
    m.attr("os") = os;
    m.attr("sys") = sys;
    py::object backend = tb::bind_backend_globals(m);

    // _vendor beside the package's subpackages: two levels up from this file.
    py::object path = os.attr("path");
    py::object vendor = path.attr("join")(path.attr("dirname")(path.attr("dirname")(m.attr("__file__"))),
                                          py::str("_vendor"));
    m.attr("_VENDOR_DIR") = vendor;
    py::object sys_path = sys.attr("path");
    const int present = PySequence_Contains(sys_path.ptr(), vendor.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) sys_path.attr("insert")(0, vendor);
    load_kernel(m, vendor);

    m.def("_prune", &tr::prune, py::arg("op"), py::arg("tol") = ts::kAlgebraCut,
          "A new dict of the terms of op whose coefficient has magnitude above tol.",
          tb::native_call);

    tb::ClassBuilder builder(m, "Tomrel", backend);
    builder.doc("CPU backend: products and commutators in the native kernel.")
        .attr("name", py::str("cpu"))
        // pybind11 treats a function named "__init__" as a constructor of
        // its own classes, so this one is bound under another name.
        .attr("__init__", tb::ClassBuilder::instance_method(py::cpp_function(
                              &construct, py::name("init"), py::arg("self"), tb::native_call)))
        .method("commutator", &tr::commutator, py::arg("self"), py::arg("a"), py::arg("b"))
        .method("multiply", &tr::multiply, py::arg("self"), py::arg("a"), py::arg("b"))
        .method("normal_order", &tr::normal_order, py::arg("self"), py::arg("a"))
        .method("_truncate_body", &tr::truncate_body, py::arg("self"), py::arg("op"),
                py::arg("max_body"));
    py::object cls =
        tb::add_transform_methods<&tr::similarity_transform, &tr::rotate_single>(builder)
            .method(
                "hf_expectation",
                [](py::handle self, py::handle h, py::handle occupied) {
                    return self.attr("_ref").attr("hf_expectation")(h, occupied);
                },
                py::arg("self"), py::arg("h"), py::arg("occupied"))
            .method("gradient", &tr::gradient, py::arg("self"), py::arg("h"),
                    py::arg("generator"), py::arg("occupied"))
            .method(
                "optimal_theta",
                [](py::handle self, py::handle h, py::handle generator, py::handle occupied,
                   py::handle n_orb) {
                    py::int_ n = tr::take_int(n_orb, "n_orb");
                    return self.attr("_ref").attr("optimal_theta")(h, generator, occupied, n);
                },
                py::arg("self"), py::arg("h"), py::arg("generator"), py::arg("occupied"),
                py::arg("n_orb"))
            .method(
                "available",
                [m](py::handle) { return !m.attr("_kernel").is_none(); }, py::arg("self"))
            .build();

    // A dropped operator's memo goes at the next collection rather than at
    // the next call that replaces it, which may never come. Not a native call
    // (native_calls.hpp): it runs whenever the collector does, on any thread,
    // where refusing could only be reported as ignored, and it never lets go
    // of the interpreter lock, so no ending thread is caught inside it.
    py::module_::import("gc").attr("callbacks").attr("append")(py::cpp_function(
        [](py::handle phase, py::handle) {
            if (PyUnicode_Check(phase.ptr()) &&
                PyUnicode_CompareWithASCIIString(phase.ptr(), "stop") == 0) {
                tr::forget_dropped_operator();
            }
        },
        py::name("_forget_dropped_operator"), py::arg("phase"), py::arg("info")));

    tr::ModuleState& st = tr::state();
    st.globals = keep(m.attr("__dict__"));
    st.prune = keep(m.attr("_prune"));
    py::object ns = cls.attr("__dict__");
    st.commutator = keep(py::reinterpret_borrow<py::object>(
        PyInstanceMethod_Function(py::object(ns["commutator"]).ptr())));
    st.truncate_body = keep(py::reinterpret_borrow<py::object>(
        PyInstanceMethod_Function(py::object(ns["_truncate_body"]).ptr())));
}

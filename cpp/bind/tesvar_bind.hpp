// Shared binding helpers: every tesvar extension module builds its Python-facing
// classes and argument checks with these, so behaviour is uniform across modules.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <cstring>
#include "errors.hpp"
#include "native_calls.hpp"
#include "tesvar/core/common/interrupt.hpp"
#include <string>
#include <string_view>
#include <utility>

// Every module refuses a second interpreter of the process before pybind11
// touches its per-process state (on 3.11 that state is tied to the main
// interpreter, and using it from another one deadlocks). pybind11 runs this
// macro first in each module's PyInit; we keep its version check and add ours.
#undef PYBIND11_CHECK_PYTHON_VERSION
#define PYBIND11_CHECK_PYTHON_VERSION                                                    \
    {                                                                                    \
        const char* compiled_ver =                                                       \
            PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION); \
        const char* runtime_ver = Py_GetVersion();                                       \
        const size_t len = std::strlen(compiled_ver);                                    \
        if (std::strncmp(runtime_ver, compiled_ver, len) != 0 ||                         \
            (runtime_ver[len] >= '0' && runtime_ver[len] <= '9')) {                      \
            ::pybind11::set_error(PyExc_ImportError,                                     \
                                  (std::string("tesvar was built for Python ") +         \
                                   compiled_ver + ", not " + runtime_ver)                \
                                      .c_str());                                         \
            return nullptr;                                                              \
        }                                                                                \
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {                     \
            ::pybind11::set_error(PyExc_ImportError,                                     \
                                  "tesvar extension modules cannot be loaded into a "    \
                                  "sub-interpreter");                                    \
            return nullptr;                                                              \
        }                                                                                \
    }

namespace tesvar::bind {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module start-up
// ---------------------------------------------------------------------------

// Run first in every module body (except the kernel): refuses a second
// interpreter of the process with ImportError and warns with RuntimeWarning
// when the interpreter is not CPython 3.11.
void module_startup(const char* module_name);

// The kernel's stricter gate: ImportError unless sys.version starts with
// "3.11" followed by a non-digit.
void require_python_311(const char* module_name);

// Raises ImportError when called from a sub-interpreter.
void refuse_subinterpreter(const char* module_name);

// ---------------------------------------------------------------------------
// Classes with a Python base
// ---------------------------------------------------------------------------

// Builds `type(name, (base,), namespace)` where the namespace holds C++
// functions as instance, static and class methods. Argument annotations
// (py::arg, py::kw_only, defaults) pass straight to pybind11. Each function
// runs as a native call (native_calls.hpp).
//
//   py::object Heskin = ClassBuilder(m, "Heskin", backend_base)
//       .attr("name", py::str("openfermion"))
//       .method("commutator", &commutator, py::arg("self"), py::arg("a"), py::arg("b"))
//       .build();
class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char* name, py::handle base);
    ClassBuilder(py::module_ module, const char* name, py::tuple bases);

    // Instance method: the function's first parameter receives `self`.
    template <typename F, typename... Extra>
    ClassBuilder& method(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra..., native_call);
        return put(name, instance_method(fn));
    }
    // Static method: no implicit first argument.
    template <typename F, typename... Extra>
    ClassBuilder& static_method(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra..., native_call);
        return put(name, wrap("staticmethod", fn));
    }
    // Class method: the function's first parameter receives the class.
    template <typename F, typename... Extra>
    ClassBuilder& class_method(const char* name, F&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra..., native_call);
        return put(name, wrap("classmethod", fn));
    }
    // Read-only property computed by a C++ getter taking `self`.
    template <typename F>
    ClassBuilder& property(const char* name, F&& getter) {
        py::cpp_function fn(std::forward<F>(getter), py::name(name), native_call);
        return put(name, make_property(fn));
    }
    ClassBuilder& attr(const char* name, py::object value);
    ClassBuilder& doc(const char* text);

    // Creates the class, stores it as a module attribute and returns it.
    py::object build();

    static py::object instance_method(const py::cpp_function& fn);

private:
    ClassBuilder& put(const char* name, py::object value);
    static py::object wrap(const char* builtin, const py::cpp_function& fn);
    static py::object make_property(const py::cpp_function& fn);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
};

// ---------------------------------------------------------------------------
// Argument checks and conversions
// ---------------------------------------------------------------------------

// Python's name for an object's type, as shown in messages ("dict", "NoneType").
std::string type_name(py::handle obj);

// TypeError "<arg> must be <expected>, not <given>" unless type(obj) is exactly
// `type` (subclasses are refused).
void require_exact(py::handle obj, PyTypeObject* type, const char* arg);

inline py::dict exact_dict(py::handle obj, const char* arg) {
    require_exact(obj, &PyDict_Type, arg);
    return py::reinterpret_borrow<py::dict>(obj);
}
inline py::str exact_str(py::handle obj, const char* arg) {
    require_exact(obj, &PyUnicode_Type, arg);
    return py::reinterpret_borrow<py::str>(obj);
}
inline py::set exact_set(py::handle obj, const char* arg) {
    require_exact(obj, &PySet_Type, arg);
    return py::reinterpret_borrow<py::set>(obj);
}
inline py::tuple exact_tuple(py::handle obj, const char* arg) {
    require_exact(obj, &PyTuple_Type, arg);
    return py::reinterpret_borrow<py::tuple>(obj);
}
inline py::list exact_list(py::handle obj, const char* arg) {
    require_exact(obj, &PyList_Type, arg);
    return py::reinterpret_borrow<py::list>(obj);
}

// Python's int(obj). What int() refuses with a TypeError raises TypeError
// "<arg> must be a number, not <type>" (None, a list), or "<arg> must be a
// real number, not <type>" for a number it cannot take (a complex), int()'s
// own error as the cause; a text that int() cannot read keeps int()'s
// ValueError.
py::int_ to_int(py::handle obj, const char* arg);
// Same, narrowed to a C++ integer (OverflowError when it does not fit).
long long to_ll(py::handle obj, const char* arg);
// Python's float(obj), with the same error rules as to_int.
double to_float(py::handle obj, const char* arg);
// The same conversions for a parameter that takes a number: a str, bytes or
// bytearray is none, though int() and float() would read the digits in it, and
// neither is an object without a numeric conversion. Either is a TypeError
// "<arg> must be a number, not <type>"; a number the conversion refuses (a
// complex for int()) raises as in to_int.
py::int_ number_to_int(py::handle obj, const char* arg);
long long number_to_ll(py::handle obj, const char* arg);
double number_to_float(py::handle obj, const char* arg);
// Python's complex(obj).
std::complex<double> to_complex(py::handle obj);
// bool(obj), with the interpreter's truth rules.
bool truthy(py::handle obj);
// dict(mapping): always a new plain dict, even from a dict (py::dict(obj)
// would alias one).
py::dict dict_copy(py::handle mapping);

// Texts cross into the core as UTF-8. Lone surrogates (from undecodable input
// bytes) travel as their three-byte forms, so any str comes back unchanged.
std::string to_utf8(py::handle text);
py::str from_utf8(std::string_view text);

// A new reference from the C API, owned; null raises the interpreter's
// pending error (MemoryError when an allocation failed).
inline py::object steal(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// Containers for results, made through the C API so that running out of
// memory raises MemoryError: pybind11's own constructors (py::tuple(n),
// py::dict(), py::make_tuple) report it as a failure of theirs, which stops
// the process in a build with assertions.
inline py::tuple new_tuple(std::size_t n) {
    return py::reinterpret_steal<py::tuple>(steal(PyTuple_New(static_cast<Py_ssize_t>(n))).release());
}
inline py::dict new_dict() { return py::reinterpret_steal<py::dict>(steal(PyDict_New()).release()); }
// (index, action) as a new tuple of two ints.
inline py::tuple ladder_tuple(long long index, long long action) {
    py::tuple t = new_tuple(2);
    PyTuple_SET_ITEM(t.ptr(), 0, steal(PyLong_FromLongLong(index)).release().ptr());
    PyTuple_SET_ITEM(t.ptr(), 1, steal(PyLong_FromLongLong(action)).release().ptr());
    return t;
}

// ---------------------------------------------------------------------------
// Python services
// ---------------------------------------------------------------------------

// warnings.warn(message, category, stacklevel); an exception filter that turns
// the warning into an error propagates as a C++ exception.
void warn(const std::string& message, PyObject* category = PyExc_RuntimeWarning,
          int stacklevel = 1);

// `module.attr` looked up at call time, so tests can replace collaborators.
py::object lookup(const char* module, const char* attr);

// An exception class of tesvar.backends.base (LadderPairError, KernelTypeError,
// TransformTooLarge, ...). Each is two standard types at once, so that callers
// expecting either catch it; it lives in Python so that every module raises
// the one class, and is looked up only when needed.
inline py::object shared_error(const char* name) { return lookup("tesvar.backends.base", name); }
// `raise name(text)` for such a class.
[[noreturn]] inline void raise_shared(const char* name, const std::string& text) {
    const py::object type = shared_error(name);
    raise(type, text);
}

// An Interrupt for native loops run with the GIL held: its check asks the
// interpreter for pending signals (Ctrl-C) and throws error_already_set with
// the signal handler's exception (KeyboardInterrupt) when one arrived. Once
// the process is ending, it throws SystemExit on every thread but the ending
// one (other threads get no signals; native_calls.hpp).
core::Interrupt python_interrupt();

}  // namespace tesvar::bind

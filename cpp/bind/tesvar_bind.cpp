#include "tesvar_bind.hpp"

#include <cctype>

namespace tesvar::bind {

void refuse_subinterpreter(const char* module_name) {
    // Module state and cached Python objects are per process; a second
    // interpreter would share them unsafely, so it is refused outright.
    // Thrown, not raised: this runs in a module's PyInit, where pybind11 gives
    // a C++ exception's text as the ImportError but wraps a raised error into
    // "initialization failed".
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw py::import_error(std::string(module_name) +
                               " cannot be loaded into a sub-interpreter");
    }
}

namespace {
// The C++ runtime makes a thread's exception state at the thread's first
// throw. Made then, with the memory already spent, it cannot be made and the
// process exits instead of raising MemoryError: the first throw is made here.
void make_exception_state() {
    try {
        throw 0;
    } catch (int) {
    }
}
}  // namespace

void module_startup(const char* module_name) {
    make_exception_state();
    refuse_subinterpreter(module_name);
    attach_native_calls();
    py::object info = py::module_::import("sys").attr("version_info");
    const int major = info.attr("major").cast<int>();
    const int minor = info.attr("minor").cast<int>();
    if (major != 3 || minor != 11) {
        warn(std::string(module_name) + " was built for Python 3.11, running on " +
                 std::to_string(major) + "." + std::to_string(minor),
             PyExc_RuntimeWarning, 2);
    }
}

void require_python_311(const char* module_name) {
    make_exception_state();
    refuse_subinterpreter(module_name);
    attach_native_calls();
    const std::string version = py::module_::import("sys").attr("version").cast<std::string>();
    const bool ok = version.size() > 4 && version.compare(0, 4, "3.11") == 0 &&
                    !std::isdigit(static_cast<unsigned char>(version[4]));
    if (!ok) {
        // Thrown, not raised, as in refuse_subinterpreter.
        throw py::import_error(std::string(module_name) + " requires Python 3.11, not " +
                               version.substr(0, version.find(' ')));
    }
}

// ---------------------------------------------------------------------------

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::handle base)
    : ClassBuilder(std::move(module), name, py::make_tuple(py::reinterpret_borrow<py::object>(base))) {}

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases)
    : module_(std::move(module)), name_(name), bases_(std::move(bases)) {
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::put(const char* name, py::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    return put(name, std::move(value));
}

ClassBuilder& ClassBuilder::doc(const char* text) { return put("__doc__", py::str(text)); }

py::object ClassBuilder::instance_method(const py::cpp_function& fn) {
    // A builtin function is not a descriptor; instancemethod makes it bind
    // `self` like a function defined in a class body.
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (m == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

py::object ClassBuilder::wrap(const char* builtin, const py::cpp_function& fn) {
    return py::module_::import("builtins").attr(builtin)(fn);
}

py::object ClassBuilder::make_property(const py::cpp_function& fn) {
    return py::module_::import("builtins").attr("property")(instance_method(fn));
}

py::object ClassBuilder::build() {
    py::object type = py::module_::import("builtins").attr("type");
    py::object cls = type(py::str(name_), bases_, namespace_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------

std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

void require_exact(py::handle obj, PyTypeObject* type, const char* arg) {
    if (Py_TYPE(obj.ptr()) != type) {
        raise(PyExc_TypeError, std::string(arg) + " must be " + type->tp_name + ", not " +
              type_name(obj));
    }
}

namespace {
// Re-raise a TypeError from the conversion of `obj` as one that names the
// argument and the type given, the conversion's own error as its cause: a
// number the conversion refuses (a complex for int()) is no real number,
// anything else no number at all. Any other error (int()'s ValueError for a
// text without digits) passes unchanged.
[[noreturn]] void rethrow_named(py::error_already_set& e, py::handle obj, const char* arg) {
    if (e.matches(PyExc_TypeError)) {
        const char* what =
            PyNumber_Check(obj.ptr()) ? " must be a real number, not " : " must be a number, not ";
        raise_from(PyExc_TypeError, std::string(arg) + what + type_name(obj), e);
    }
    throw;
}
}  // namespace

py::int_ to_int(py::handle obj, const char* arg) {
    try {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(obj);
    } catch (py::error_already_set& e) {
        rethrow_named(e, obj, arg);
    }
}

long long to_ll(py::handle obj, const char* arg) {
    py::int_ v = to_int(obj, arg);
    const long long out = PyLong_AsLongLong(v.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

double to_float(py::handle obj, const char* arg) {
    try {
        py::object f =
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type))(obj);
        return PyFloat_AS_DOUBLE(f.ptr());
    } catch (py::error_already_set& e) {
        rethrow_named(e, obj, arg);
    }
}

namespace {
void require_number(py::handle obj, const char* arg) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PyNumber_Check(o)) {
        raise(PyExc_TypeError, std::string(arg) + " must be a number, not " + type_name(obj));
    }
}
}  // namespace

py::int_ number_to_int(py::handle obj, const char* arg) {
    require_number(obj, arg);
    return to_int(obj, arg);
}

long long number_to_ll(py::handle obj, const char* arg) {
    require_number(obj, arg);
    return to_ll(obj, arg);
}

double number_to_float(py::handle obj, const char* arg) {
    require_number(obj, arg);
    return to_float(obj, arg);
}

std::complex<double> to_complex(py::handle obj) {
    if (PyComplex_CheckExact(obj.ptr())) {
        return {PyComplex_RealAsDouble(obj.ptr()), PyComplex_ImagAsDouble(obj.ptr())};
    }
    py::object c =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyComplex_Type))(obj);
    return {PyComplex_RealAsDouble(c.ptr()), PyComplex_ImagAsDouble(c.ptr())};
}

bool truthy(py::handle obj) {
    const int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

py::dict dict_copy(py::handle mapping) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))(mapping);
}

std::string to_utf8(py::handle text) {
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str from_utf8(std::string_view text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                       "surrogatepass");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void warn(const std::string& message, PyObject* category, int stacklevel) {
    if (PyErr_WarnEx(category, message.c_str(), stacklevel) != 0) {
        throw py::error_already_set();
    }
}

py::object lookup(const char* module, const char* attr) {
    return py::module_::import(module).attr(attr);
}

core::Interrupt python_interrupt() {
    return core::Interrupt([] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (native_work_must_stop()) stop_native_work();
    });
}

}  // namespace tesvar::bind

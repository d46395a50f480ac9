// Raising Python exceptions from binding code. Every module raises through
// these two, so an error reaches Python the same way wherever it starts: the
// interpreter's error is set and error_already_set carries it to the call's
// boundary, where pybind11 hands it back unchanged.
//
// Where nothing may be thrown (a PyInit returning nullptr, an exception
// translator), py::set_error sets the error alone.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tesvar::bind {

namespace py = pybind11;

// `raise type(text)`. As for a raise in an `except` block, an exception the
// interpreter is handling becomes its __context__.
[[noreturn]] inline void raise(py::handle type, const char* text) {
    py::set_error(type, text);
    throw py::error_already_set();
}
[[noreturn]] inline void raise(py::handle type, const std::string& text) {
    raise(type, text.c_str());
}
// `raise type(value)` for a value that is already a Python object: a str that
// need not be valid UTF-8, or the key of a KeyError.
[[noreturn]] inline void raise(py::handle type, py::handle value) {
    py::set_error(type, value);
    throw py::error_already_set();
}

// `raise type(text) from cause`: __cause__ and __context__ are the cause (its
// traceback kept), __suppress_context__ is True.
[[noreturn]] inline void raise_from(py::handle type, py::handle text, py::error_already_set& cause) {
    cause.restore();
    PyObject *cause_type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&cause_type, &value, &trace);
    PyErr_NormalizeException(&cause_type, &value, &trace);
    if (trace != nullptr) {
        PyException_SetTraceback(value, trace);
        Py_DECREF(trace);
    }
    Py_DECREF(cause_type);
    PyObject* exc = PyObject_CallOneArg(type.ptr(), text.ptr());
    if (exc == nullptr) {
        Py_DECREF(value);
        throw py::error_already_set();
    }
    Py_INCREF(value);
    PyException_SetContext(exc, value);  // steals one reference
    PyException_SetCause(exc, value);    // steals the other
    // Restore, unlike SetObject, chains nothing further onto the new error.
    PyErr_Restore(Py_NewRef(type.ptr()), exc, nullptr);
    throw py::error_already_set();
}
[[noreturn]] inline void raise_from(py::handle type, const std::string& text,
                                    py::error_already_set& cause) {
    raise_from(type, py::str(text.c_str()), cause);
}

}  // namespace tesvar::bind

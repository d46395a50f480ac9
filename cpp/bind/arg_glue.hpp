// Argument helpers the method and amplitude modules share: integers read
// through __index__ and the interpreter's tuple unpacking, with its messages.
#pragma once

#include "tesvar_bind.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tesvar::bind {

// operator.index(v) as a C++ integer; a non-integer keeps the interpreter's
// TypeError, a value beyond 64 bits its OverflowError.
inline long long as_index(py::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (i == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(i);
    const long long out = PyLong_AsLongLong(owned.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// The same read, but a non-integer is a TypeError "<what> must be an integer,
// not <type>", so floats are refused as range() refuses them.
inline std::int64_t index_value(py::handle obj, const char* what) {
    PyObject* idx = PyNumber_Index(obj.ptr());
    if (idx == nullptr) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string(what) + " must be an integer, not " + type_name(obj));
    }
    py::int_ value = py::reinterpret_steal<py::int_>(idx);
    const long long out = PyLong_AsLongLong(value.ptr());
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// Python's `a, b, ... = obj` for exactly n values, with its ValueError texts;
// reads at most n + 1 items, as the interpreter does.
inline std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    std::vector<py::object> out;
    for (py::handle item : py::iter(obj)) {
        if (out.size() == n) {
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (out.size() != n) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
              ", got " + std::to_string(out.size()) + ")");
    }
    return out;
}

// `p, action = item`: exact 2-tuples take a fast path; anything else is
// iterated like the interpreter does, with its TypeError and ValueError texts.
inline std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject* o = item.ptr();
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, 1))};
    }
    PyObject* it = PyObject_GetIter(o);
    if (it == nullptr) {
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(item) + " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> got;
    while (got.size() < 3) {
        PyObject* next = PyIter_Next(iter.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        got.push_back(py::reinterpret_steal<py::object>(next));
    }
    if (got.size() < 2) {
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
              std::to_string(got.size()) + ")");
    }
    if (got.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {got[0], got[1]};
}

}  // namespace tesvar::bind

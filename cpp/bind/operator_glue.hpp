// Glue shared by the operator backends: walking operator dictionaries, their
// integer arguments, and the Backend signatures both bind the same way.
#pragma once

#include "tesvar_bind.hpp"

#include <climits>
#include <string>

namespace tesvar::bind {

// ---- module globals ------------------------------------------------------------

// Binds Iterable, Backend and FermionOp as module globals, in that order, and
// returns the Backend base class every backend derives from.
inline py::object bind_backend_globals(py::module_& m) {
    m.attr("Iterable") = py::module_::import("typing").attr("Iterable");
    py::module_ base = py::module_::import("tesvar.backends.base");
    py::object backend = base.attr("Backend");
    m.attr("Backend") = backend;
    m.attr("FermionOp") = base.attr("FermionOp");
    return backend;
}

// ---- walking operators -------------------------------------------------------

// Calls f(term, coefficient) for every pair of op.items(), in order. Exact
// dicts are walked directly; anything else through its items().
template <typename F>
void for_each_item(py::handle op, F&& f) {
    if (PyDict_CheckExact(op.ptr())) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(op.ptr(), &pos, &key, &value)) {
            // Hold both: f may run arbitrary arithmetic that changes op.
            py::object k = py::reinterpret_borrow<py::object>(key);
            py::object v = py::reinterpret_borrow<py::object>(value);
            f(k, v);
        }
        return;
    }
    py::object items = op.attr("items")();
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
        if (!kv) throw py::error_already_set();
        if (kv.size() != 2) raise(PyExc_ValueError, "expected (term, coefficient) pairs from items()");
        py::object k = kv[0];
        py::object v = kv[1];
        f(k, v);
    }
}

// A new dict of op's items in order, values kept as the same objects.
inline py::dict copy_items(py::handle op) {
    if (PyDict_CheckExact(op.ptr())) return py::reinterpret_steal<py::dict>(PyDict_Copy(op.ptr()));
    py::dict out = new_dict();
    for_each_item(op, [&](py::handle k, py::handle v) { out[k] = v; });
    return out;
}

// ---- integer arguments ---------------------------------------------------------

// An integer argument: an int passes unchanged, another number goes through
// int() (2.7 -> 2), anything else raises TypeError "Argument '<name>' has
// incorrect type (expected int, got <type>)".
inline py::int_ take_int(py::handle v, const char* name) {
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
    PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
    if (nb == nullptr || (nb->nb_int == nullptr && nb->nb_index == nullptr)) {
        raise(PyExc_TypeError, std::string("Argument '") + name +
              "' has incorrect type (expected int, got " + type_name(v) + ")");
    }
    py::object r = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_borrow<py::int_>(r);
}

// The same, None passed through.
inline py::object take_optional_int(py::handle v, const char* name) {
    if (v.is_none()) return py::none();
    return take_int(v, name);
}

// An int clamped to the range of long long (callers only compare or count).
inline long long clamp_ll(py::handle int_obj) {
    int overflow = 0;
    const long long r = PyLong_AsLongLongAndOverflow(int_obj.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return r;
}

// ---- Backend methods with required keyword-only arguments ----------------------

// A required keyword-only argument defaults to `missing`, a fresh object, so
// that a call without it gets the interpreter's own message.
inline void require_keyword(py::handle value, py::handle missing, const char* method,
                            const char* arg) {
    if (value.is(missing)) {
        raise(PyExc_TypeError, std::string(method) + "() needs keyword-only argument " + arg);
    }
}

// Adds similarity_transform(self, h, generator, *, n_comm, max_body) and
// rotate_single(self, h, generator, theta, *, max_body, substeps=16), in that
// order, forwarding to the backend's own functions.
template <auto Similarity, auto Rotate>
ClassBuilder& add_transform_methods(ClassBuilder& cls) {
    py::object missing = py::module_::import("builtins").attr("object")();
    return cls
        .method(
            "similarity_transform",
            [missing](py::handle self, py::handle h, py::handle generator, py::handle n_comm,
                      py::handle max_body) {
                require_keyword(n_comm, missing, "similarity_transform", "n_comm");
                require_keyword(max_body, missing, "similarity_transform", "max_body");
                return Similarity(self, h, generator, n_comm, max_body);
            },
            py::arg("self"), py::arg("h"), py::arg("generator"), py::kw_only(),
            py::arg_v("n_comm", missing, "<required>"),
            py::arg_v("max_body", missing, "<required>"))
        .method(
            "rotate_single",
            [missing](py::handle self, py::handle h, py::handle generator, py::handle theta,
                      py::handle max_body, py::handle substeps) {
                require_keyword(max_body, missing, "rotate_single", "max_body");
                return Rotate(self, h, generator, theta, max_body, substeps);
            },
            py::arg("self"), py::arg("h"), py::arg("generator"), py::arg("theta"), py::kw_only(),
            py::arg_v("max_body", missing, "<required>"), py::arg("substeps") = 16);
}

}  // namespace tesvar::bind

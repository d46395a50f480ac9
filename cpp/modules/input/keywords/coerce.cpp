/*
 * Turns the raw text of an input keyword into a typed Python value. make_converters builds a table
 * with one reader per dtype name of the core registry, and add_coerce_value binds coerce_value
 * over that table and the keyword records, so the table has to exist first. A call looks up the
 * record, takes its default for an empty text or else runs the reader for its dtype, and finally
 * tests the result against the allowed values.
 */
#include "module.hpp"

#include "tesvar/core/input/keyword_registry.hpp"
#include "tesvar/core/input/keyword_text.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tesvar::modules::keywords {

namespace tb = tesvar::bind;
namespace ti = tesvar::core::input;

namespace {

using tb::from_utf8;
using tb::to_utf8;

// The type object is borrowed, so the wrapper adds a reference of its own; stealing one would
// unbalance the count of a built-in type.
py::object builtin_type(PyTypeObject* type) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
}

py::object read_str(const py::object& x) {
    tb::exact_str(x, "x");
    return from_utf8(ti::clean_text(to_utf8(x)));
}

// The host's own int() and float(): a single '_' between two digits and the
// decimal digits of any script are read as they are there.
py::object read_int(const py::object& x) {
    tb::exact_str(x, "x");
    return builtin_type(&PyLong_Type)(x);
}

py::object read_float(const py::object& x) {
    tb::exact_str(x, "x");
    // float() itself accepts "nan" and "inf", and reads "1e999" as infinity, so the check has to
    // look at the value and not at the text.
    py::object value = builtin_type(&PyFloat_Type)(x);
    // A NaN or infinite option would pass every threshold test silently.
    if (!std::isfinite(PyFloat_AS_DOUBLE(value.ptr()))) {
        tb::raise(PyExc_ValueError, py::str("not a finite number: {!r}").format(x));
    }
    return value;
}

py::object read_bool(const py::object& x) {
    tb::exact_str(x, "x");
    switch (ti::read_bool_word(to_utf8(x))) {
        case ti::BoolWord::True: return py::bool_(true);
        case ti::BoolWord::False: return py::bool_(false);
        case ti::BoolWord::Neither: break;
    }
    // A misspelt word must not quietly switch an option off.
    tb::raise(PyExc_ValueError, py::str("not a bool word: {!r}").format(x));
}

py::object read_str_list(const py::object& x) {
    tb::exact_str(x, "x");
    py::list out;
    for (const std::string& item : ti::split_str_list(to_utf8(x))) out.append(from_utf8(item));
    return out;
}

py::object read_int_list(const py::object& x) {
    tb::exact_str(x, "x");
    py::list out;
    // Each piece goes through read_int and so follows the same rules as a single integer. One bad
    // piece fails the whole list.
    for (const std::string& piece : ti::split_int_list(to_utf8(x))) out.append(read_int(from_utf8(piece)));
    return out;
}

using Reader = py::object (*)(const py::object&);

Reader reader_for(std::string_view dtype) {
    if (dtype == "str") return read_str;
    if (dtype == "int") return read_int;
    if (dtype == "float") return read_float;
    if (dtype == "bool") return read_bool;
    if (dtype == "str_list") return read_str_list;
    if (dtype == "int_list") return read_int_list;
    // Thrown, not raised: a registry out of step with this file is a build
    // fault, met at import, where a C++ exception's text is the ImportError.
    throw std::logic_error("no reader for dtype " + std::string(dtype));
}

}  // namespace

py::dict make_converters(py::module_ m) {
    py::dict table;
    for (std::string_view dtype : ti::dtype_names()) {
        const std::string name(dtype);
        // The bool reader is also a module attribute, _b, and the table refers to that same
        // function. The other readers are reachable through the table alone.
        if (dtype == "bool") {
            m.def("_b", read_bool, py::arg("x"),
                  "True for 1/true/yes/on/t, False for 0/false/no/off/f (stripped, any case); "
                  "ValueError for any other text.", tb::native_call);
            table[name.c_str()] = m.attr("_b");
        } else {
            table[name.c_str()] = py::cpp_function(reader_for(dtype), py::name(("_read_" + name).c_str()),
                                                   py::arg("x"), tb::native_call);
        }
    }
    return table;
}

void add_coerce_value(py::module_ m, py::dict keywords, py::dict converters) {
    // The lambda holds references to both dicts, not copies, so a later change to either one is
    // seen by coerce_value.
    auto coerce = [keywords, converters](const py::object& key, const py::object& value) -> py::object {
        tb::exact_str(key, "key");
        tb::exact_str(value, "value");
        // The lookup stands outside the try block, so an unknown key stays a KeyError and is not
        // reworded as unreadable text.
        py::object record = keywords[key];
        py::object result;
        // This tests the raw text: a value of blanks is not empty and goes to the reader.
        if (PyUnicode_GET_LENGTH(value.ptr()) == 0) {
            // The registry's own object: the list defaults stay shared.
            result = record.attr("default");
        } else {
            try {
                result = converters[record.attr("dtype")](value);
            } catch (py::error_already_set& e) {
                // Just the two errors that mean unreadable text are reworded with the keyword's
                // name. Anything else, such as a MemoryError, passes through unchanged.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                py::str message = py::str("keyword '{}': cannot read '{}' as {}")
                                      .format(key, value, record.attr("dtype"));
                tb::raise_from(PyExc_ValueError, message, e);
            }
        }
        py::object allowed = record.attr("allowed");
        if (!allowed.is_none()) {
            // Membership uses Python equality on the converted value, and a default taken for
            // empty text is tested as well. A negative result means that a comparison raised.
            const int found = PySequence_Contains(allowed.ptr(), result.ptr());
            if (found < 0) throw py::error_already_set();
            if (found == 0) {
                tb::raise(PyExc_ValueError, py::str("keyword '{}': '{}' not allowed; choose from {}")
                                                .format(key, result, allowed));
            }
        }
        return result;
    };
    m.def("coerce_value", coerce, py::arg("key"), py::arg("value"),
          "Read the raw text of keyword `key` as the keyword's type and check it "
          "against its allowed values. An empty text gives the default.", tb::native_call);
}

}  // namespace tesvar::modules::keywords

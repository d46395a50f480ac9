// tesvar.output.writer: renders a method's result as a framed text summary
// and delivers it to standard output, a text file or a JSON document.
#include "tesvar_bind.hpp"

#include "tesvar/core/input/summary_text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace ti = tesvar::core::input;

namespace {

using tb::from_utf8;
using tb::to_utf8;

// format(value, fmt) as the interpreter does it, so every value type reads
// as it prints in Python.
std::string formatted(py::handle value, const char* fmt) {
    PyObject* s = PyObject_Format(value.ptr(), py::str(fmt).ptr());
    if (s == nullptr) throw py::error_already_set();
    return to_utf8(py::reinterpret_steal<py::object>(s));
}

std::optional<std::string> energy_text(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return formatted(value, ".8f");
}

py::str format_result(const py::object& result) {
    ti::SummaryParts parts;
    parts.method = formatted(result.attr("method"), "");
    parts.backend = formatted(result.attr("backend"), "");
    parts.reference_energy = energy_text(result.attr("reference_energy"));
    parts.energy = energy_text(result.attr("energy"));
    const std::string key_fmt = "<" + std::to_string(ti::kKeyWidth);
    for (py::handle item : result.attr("observables").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        PyObject* v = kv[1].ptr();
        // float first; bool is an int, so it prints True/False here too.
        const char* fmt = nullptr;
        if (PyFloat_Check(v)) {
            fmt = ".6f";
        } else if (PyLong_Check(v) || PyUnicode_Check(v)) {
            fmt = "";
        } else {
            continue;
        }
        parts.observables.emplace_back(formatted(kv[0], key_fmt.c_str()), formatted(v, fmt));
    }
    return from_utf8(ti::compose_summary(parts));
}

// The whole text is encoded before the file is opened, so a text that cannot
// be encoded fails without truncating anything, and the file gets one write.
void write_file(const py::object& path, const py::str& text) {
    py::object data = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
    if (!data) throw py::error_already_set();
    py::object file = py::module_::import("builtins").attr("open")(path, "wb");
    try {
        file.attr("write")(data);
    } catch (py::error_already_set&) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
            // the write's error is the one to report
        }
        throw;
    }
    file.attr("close")();
}

py::dict json_document(const py::object& result) {
    py::dict doc;
    doc["method"] = result.attr("method");
    doc["backend"] = result.attr("backend");
    doc["energy"] = result.attr("energy");
    doc["reference_energy"] = result.attr("reference_energy");
    py::dict observables;
    for (py::handle item : result.attr("observables").attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        PyObject* v = kv[1].ptr();
        if (PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v) || PyList_Check(v)) {
            observables[kv[0]] = kv[1];
        }
    }
    doc["observables"] = observables;
    return doc;
}

void write_result(const py::object& result, const py::object& rem) {
    py::dict options = tb::exact_dict(rem, "rem");
    py::str summary = format_result(result);
    py::object output = options.contains("output") ? py::object(options["output"]) : py::str("");
    if (!tb::truthy(output)) {
        py::module_::import("builtins").attr("print")(summary, py::arg("file") =
                                                                   py::module_::import("sys").attr("stdout"));
        return;
    }
    // open() would take an int as a file descriptor and write to it.
    if (!PyUnicode_Check(output.ptr())) {
        throw py::type_error("output must be str, not " + tb::type_name(output));
    }
    write_file(output, py::str(summary + py::str("\n")));
    if (output.attr("endswith")(".json").cast<bool>()) {
        // Serialised in full first: an unserialisable value leaves the
        // summary in the file rather than a half-written document.
        py::str document = py::module_::import("json").attr("dumps")(json_document(result),
                                                                      py::arg("indent") = 2);
        write_file(output, document);
    }
}

}  // namespace

PYBIND11_MODULE(writer, m) {
    tb::module_startup("tesvar.output.writer");
    m.attr("json") = py::module_::import("json");
    m.attr("sys") = py::module_::import("sys");
    m.attr("Result") = py::module_::import("tesvar.methods.base").attr("Result");
    m.def("format_result", &format_result, py::arg("result"),
          "The framed text summary of a result, without a final line feed.");
    m.def("write_result", &write_result, py::arg("result"), py::arg("rem"),
          "Print the summary, or write it to the file named by rem['output']; a path "
          "ending in .json receives the JSON document of the result instead.");
}

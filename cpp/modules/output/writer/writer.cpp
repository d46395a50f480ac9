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

// One write to the file as it stands: truncated, then filled.
void write_in_place(const py::object& path, const py::object& data) {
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

// A new file beside the target, which then replaces it. A rename would lose
// what writing in place keeps for some paths: those are written in place
// (see write_file).
struct Scratch {
    py::object name;
    py::object fd;
};

// Closes (unless `file` already holds it) and removes a scratch file; the
// error that led here is the one to report.
void discard(const py::module_& os, const Scratch& scratch, const py::object& file) {
    try {
        if (file) {
            file.attr("close")();
        } else {
            os.attr("close")(scratch.fd);
        }
    } catch (py::error_already_set&) {
    }
    try {
        os.attr("unlink")(scratch.name);
    } catch (py::error_already_set&) {
    }
}

std::optional<Scratch> open_scratch(const py::module_& os, const py::object& path,
                                    const py::object& target) {
    py::object st = py::none();
    try {
        st = os.attr("stat")(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) {
            if (e.matches(PyExc_OSError)) return std::nullopt;  // open() reports it
            throw;
        }
    }
    const bool existing = !st.is_none();
    if (existing) {
        if (!py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode")).cast<bool>() ||
            st.attr("st_nlink").cast<long long>() > 1) {
            return std::nullopt;
        }
        // A rename needs only the folder's permission; the file's own must
        // still refuse the write. Opened for appending, the file is unchanged.
        os.attr("close")(os.attr("open")(path, os.attr("O_WRONLY") | os.attr("O_APPEND")));
    }
    py::object ospath = os.attr("path");
    const py::str prefix = py::str(".") + py::str(ospath.attr("basename")(target)) + py::str(".");
    Scratch out;
    for (int attempt = 0;; ++attempt) {
        py::object suffix = os.attr("urandom")(6).attr("hex")();
        out.name = ospath.attr("join")(ospath.attr("dirname")(target),
                                       prefix + py::str(suffix) + py::str(".tmp"));
        try {
            // 0o666 less the umask, as open() gives a new file.
            out.fd = os.attr("open")(out.name, os.attr("O_WRONLY") | os.attr("O_CREAT") |
                                                   os.attr("O_EXCL"), 0666);
            break;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            if (e.matches(PyExc_OSError)) return std::nullopt;  // the folder takes no new file
            throw;
        }
    }
    if (!existing) return out;
    try {
        os.attr("fchmod")(out.fd, py::object(st.attr("st_mode")) & py::int_(0777));
        py::object made = os.attr("fstat")(out.fd);
        if (!made.attr("st_uid").equal(st.attr("st_uid")) ||
            !made.attr("st_gid").equal(st.attr("st_gid"))) {
            os.attr("fchown")(out.fd, st.attr("st_uid"), st.attr("st_gid"));
        }
    } catch (py::error_already_set& e) {
        discard(os, out, py::object());
        if (e.matches(PyExc_OSError)) return std::nullopt;  // owner or group not ours to give
        throw;
    }
    return out;
}

// Puts `data` in the file `path` names so that the path holds either its
// previous content or all of `data`, whatever stops the write (Ctrl-C, a full
// disk): the bytes go to a new file in the same folder, synced, which one
// rename puts in the target's place. A symbolic link is followed, so the link
// stays and the file it names is replaced, with its permission bits, owner
// and group. Written in place instead, as one write: a path that is no
// regular file (a device, a pipe, a folder), a file with other hard links, one
// whose owner or group a new file cannot take, and a folder that takes no new
// file.
void write_file(const py::object& path, const py::object& data) {
    py::module_ os = py::module_::import("os");
    py::object target = os.attr("path").attr("realpath")(path);
    std::optional<Scratch> scratch = open_scratch(os, path, target);
    if (!scratch) {
        write_in_place(path, data);
        return;
    }
    py::object file;
    try {
        file = py::module_::import("builtins").attr("open")(scratch->fd, "wb");
        file.attr("write")(data);
        file.attr("flush")();
        os.attr("fsync")(scratch->fd);
        py::object closing = std::move(file);
        closing.attr("close")();
        os.attr("replace")(scratch->name, target);
    } catch (...) {
        // Whatever stopped it, the target is untouched; the scratch file goes.
        discard(os, *scratch, file);
        throw;
    }
}

// UTF-8 bytes of `text`, before any file is touched, so a text that cannot be
// encoded fails without changing anything.
py::object encoded(const py::str& text) {
    py::object data = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
    if (!data) throw py::error_already_set();
    return data;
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
        tb::raise(PyExc_TypeError, "output must be str, not " + tb::type_name(output));
    }
    // The summary is encoded whatever the destination: a text that cannot be
    // encoded refuses both kinds of file alike.
    py::object text = encoded(py::str(summary + py::str("\n")));
    if (!output.attr("endswith")(".json").cast<bool>()) {
        write_file(output, text);
        return;
    }
    py::object document;
    try {
        document = encoded(py::module_::import("json").attr("dumps")(json_document(result),
                                                                      py::arg("indent") = 2));
    } catch (py::error_already_set& e) {
        // A value the serialiser refuses leaves the complete summary rather
        // than no result at all; an interrupt leaves the previous file.
        if (!e.matches(PyExc_Exception)) throw;
        write_file(output, text);
        throw;
    }
    write_file(output, document);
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

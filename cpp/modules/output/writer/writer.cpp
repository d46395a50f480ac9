// tesvar.output.writer: renders a method's result as a framed text summary
// and delivers it to standard output, a text file or a JSON document.
#include "tesvar_bind.hpp"

#include "tesvar/core/output/summary_text.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace to = tesvar::core::output;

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
    to::SummaryParts parts;
    parts.method = formatted(result.attr("method"), "");
    parts.backend = formatted(result.attr("backend"), "");
    parts.reference_energy = energy_text(result.attr("reference_energy"));
    parts.energy = energy_text(result.attr("energy"));
    const std::string key_fmt = "<" + std::to_string(to::kKeyWidth);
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
    return from_utf8(to::compose_summary(parts));
}

// The last point where Ctrl-C stops the delivery of a result: just before the
// new file replaces the old one, or before the summary is printed. A SIGINT
// that arrived during the C calls before (open, write, fsync) is still only
// pending: its handler runs here, so it stops the run with the previous file
// in place. A command-line run is then done (its watch, looked up, not
// imported, takes later SIGINTs as remembered only), so a SIGINT after this
// point cannot report a delivered result as interrupted.
void commit_point() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object watch = py::reinterpret_steal<py::object>(
        PyImport_GetModule(py::str("tesvar.interrupts").ptr()));
    if (!watch) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    watch.attr("commit")();
}

// What `path` names now, as far as the write cares.
enum class Kind { File, Fifo, Stream };

// A pipe, a device or a socket is a stream: opening one truncates nothing.
// Anything not there (yet), or that stat() cannot see, counts as a file:
// open() says why it cannot be written.
Kind kind_of(const py::module_& os, const py::object& path) {
    py::object st;
    try {
        st = os.attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return Kind::File;
        throw;
    }
    py::module_ stat = py::module_::import("stat");
    py::object mode = st.attr("st_mode");
    if (stat.attr("S_ISFIFO")(mode).cast<bool>()) return Kind::Fifo;
    if (stat.attr("S_ISREG")(mode).cast<bool>() || stat.attr("S_ISDIR")(mode).cast<bool>()) {
        return Kind::File;
    }
    return Kind::Stream;
}

// Closes `file` after a failure; the failure is the error to report.
void close_quietly(const py::object& file) {
    try {
        file.attr("close")();
    } catch (py::error_already_set&) {
    }
}

constexpr double kReaderPoll = 0.05;  // seconds between tries to reach a FIFO's reader

// A FIFO opened for writing once a reader has it open, as a blocking
// descriptor; None if the path meanwhile became something else. The open
// itself never waits (a blocking one could only be broken off by a signal
// that reaches this very thread): it is tried again every kReaderPoll
// seconds, the interpreter's lock let go in between, and each try first asks
// for Ctrl-C, or for the end of the process on another thread.
py::object open_fifo(const py::module_& os, const py::object& path) {
    const py::object flags = os.attr("O_WRONLY") | os.attr("O_NONBLOCK") | os.attr("O_CLOEXEC");
    const py::object sleep = py::module_::import("time").attr("sleep");
    const tesvar::core::Interrupt check = tb::python_interrupt();
    py::object fd;
    for (;;) {
        check.check_now();
        try {
            fd = os.attr("open")(path, flags);
            break;
        } catch (py::error_already_set& e) {
            const bool no_reader_yet = e.matches(PyExc_OSError) &&
                                       py::object(e.value().attr("errno")).equal(py::int_(ENXIO));
            if (!no_reader_yet) throw;
        }
        sleep(kReaderPoll);
    }
    try {
        py::object mode = os.attr("fstat")(fd).attr("st_mode");
        if (!py::module_::import("stat").attr("S_ISFIFO")(mode).cast<bool>()) {
            os.attr("close")(fd);  // opened without truncating: not ours to write so
            return py::none();
        }
        os.attr("set_blocking")(fd, true);
    } catch (...) {
        try {
            os.attr("close")(fd);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    return fd;
}

// One write to the path as it stands. For a file, opening truncates it: the
// previous content goes there, so that is the commit point. A FIFO or another
// stream is opened first, and the result is delivered, so committed, only
// once that open has returned: a FIFO's open waits until a reader comes, and
// a Ctrl-C during that wait still stops the run.
void write_in_place(const py::object& path, const py::object& data) {
    py::module_ os = py::module_::import("os");
    py::object open = py::module_::import("builtins").attr("open");
    Kind kind = kind_of(os, path);
    py::object target = path;
    if (kind == Kind::Fifo) {
        target = open_fifo(os, path);
        if (target.is_none()) {
            target = path;
            kind = kind_of(os, path);
        }
    }
    if (kind == Kind::File) commit_point();
    py::object file = open(target, "wb");
    try {
        if (kind != Kind::File) commit_point();
        file.attr("write")(data);
    } catch (...) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
}

// Whether `path`, as written, names an entry of a folder that is there: its
// last part is a name (not "", "." or ".."; "out/" names a folder) and the
// part before it is a folder now. open() resolves a path so; realpath would
// drop a final "/", or a ".." after a folder that is not there.
bool names_an_entry_of_a_folder(const py::module_& os, const py::object& path) {
    py::object ospath = os.attr("path");
    const std::string name = py::str(ospath.attr("basename")(path)).cast<std::string>();
    if (name.empty() || name == "." || name == "..") return false;
    py::object folder = ospath.attr("dirname")(path);
    if (!tb::truthy(folder)) return true;  // the working folder
    return ospath.attr("isdir")(folder).cast<bool>();
}

// A new file beside the target, which then replaces it. A rename would lose
// what writing in place keeps for some paths: those are written in place
// (see write_file). It is named ".<target's name>.<12 hex digits>.tmp" and
// locked (flock) while in use, so that a later write can tell one left by a
// killed process from one another process is writing.
struct Scratch {
    py::object name;
    py::object fd;
};

constexpr int kScratchDigits = 12;  // the hex digits of 6 random bytes

// Closes and removes a scratch file; the error that led here is the one to
// report.
void discard(const py::module_& os, const Scratch& scratch) {
    try {
        os.attr("close")(scratch.fd);
    } catch (py::error_already_set&) {
    }
    try {
        os.attr("unlink")(scratch.name);
    } catch (py::error_already_set&) {
    }
}

bool same_file(const py::object& a, const py::object& b) {
    return a.attr("st_ino").equal(b.attr("st_ino")) && a.attr("st_dev").equal(b.attr("st_dev"));
}

// Locks a freshly made scratch file as in use. False when another writer
// took it for stale in the moment before (it then removes it): the caller
// makes another.
bool claim(const py::module_& os, const Scratch& scratch) {
    py::module_ fcntl = py::module_::import("fcntl");
    try {
        fcntl.attr("flock")(scratch.fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_BlockingIOError)) return false;
        // A file system without locks: no writer there takes a file for stale.
        if (e.matches(PyExc_OSError)) return true;
        throw;
    }
    try {
        return same_file(os.attr("stat")(scratch.name, py::arg("follow_symlinks") = false),
                         os.attr("fstat")(scratch.fd));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return false;
        throw;
    }
}

// Removes `path` if it is a scratch file that no live process holds: a
// regular file with one link, owned by this user (or by whom this write's own
// scratch file belongs to), whose lock can be taken.
void remove_if_stale(const py::module_& os, const py::object& path, const py::object& own) {
    py::object is_regular = py::module_::import("stat").attr("S_ISREG");
    py::object fd;
    try {
        // Only a regular file is opened (opening a device may act on it).
        py::object seen = os.attr("stat")(path, py::arg("follow_symlinks") = false);
        if (!is_regular(seen.attr("st_mode")).cast<bool>()) return;
        fd = os.attr("open")(path, os.attr("O_RDONLY") | os.attr("O_NOFOLLOW") |
                                       os.attr("O_NONBLOCK"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return;  // gone meanwhile, or not ours to read
        throw;
    }
    try {
        py::object st = os.attr("fstat")(fd);
        py::object uid = st.attr("st_uid");
        const bool candidate =
            is_regular(st.attr("st_mode")).cast<bool>() && st.attr("st_nlink").cast<long long>() == 1 &&
            (uid.equal(os.attr("geteuid")()) || uid.equal(own.attr("st_uid")));
        if (candidate) {
            py::module_ fcntl = py::module_::import("fcntl");
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
            // Still the file that was opened: no other writer removed it first.
            if (same_file(os.attr("stat")(path, py::arg("follow_symlinks") = false), st)) {
                os.attr("unlink")(path);
            }
        }
    } catch (py::error_already_set& e) {
        try {
            os.attr("close")(fd);
        } catch (py::error_already_set&) {
        }
        if (e.matches(PyExc_OSError)) return;  // in use (locked), or gone meanwhile
        throw;
    }
    os.attr("close")(fd);
}

// Scratch files of `target` left by writes that were killed (SIGKILL, a
// power cut) before their rename; nothing else removes them.
void remove_stale_scratch(const py::module_& os, const py::object& target, const Scratch& own) {
    py::object ospath = os.attr("path");
    py::object folder = ospath.attr("dirname")(target);
    const py::str prefix = py::str(".") + py::str(ospath.attr("basename")(target)) + py::str(".");
    const py::ssize_t digits_from = py::len(prefix);
    const py::ssize_t digits_to = digits_from + kScratchDigits;
    py::object names;
    try {
        names = os.attr("listdir")(folder);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return;  // a folder we may not list
        throw;
    }
    py::object own_stat = os.attr("fstat")(own.fd);
    for (py::handle item : names) {
        py::str name = py::reinterpret_borrow<py::str>(item);
        if (py::len(name) != static_cast<size_t>(digits_to) + 4 ||
            !name.attr("startswith")(prefix).cast<bool>() ||
            !name.attr("endswith")(".tmp").cast<bool>()) {
            continue;
        }
        py::object digits = name[py::slice(digits_from, digits_to, 1)];
        if (py::len(digits.attr("strip")("0123456789abcdef")) != 0) continue;
        remove_if_stale(os, ospath.attr("join")(folder, name), own_stat);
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
        py::object suffix = os.attr("urandom")(kScratchDigits / 2).attr("hex")();
        out.name = ospath.attr("join")(ospath.attr("dirname")(target),
                                       prefix + py::str(suffix) + py::str(".tmp"));
        try {
            // 0o666 less the umask, as open() gives a new file.
            out.fd = os.attr("open")(out.name, os.attr("O_WRONLY") | os.attr("O_CREAT") |
                                                   os.attr("O_EXCL"), 0666);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            if (e.matches(PyExc_OSError)) return std::nullopt;  // the folder takes no new file
            throw;
        }
        bool claimed = false;
        try {
            claimed = claim(os, out);
        } catch (py::error_already_set&) {
            discard(os, out);
            throw;
        }
        if (claimed) break;
        try {
            os.attr("close")(out.fd);
        } catch (py::error_already_set&) {
        }
        if (attempt >= 100) return std::nullopt;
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
        discard(os, out);
        if (e.matches(PyExc_OSError)) return std::nullopt;  // owner or group not ours to give
        throw;
    }
    return out;
}

// Puts `data` in the file `path` names so that the path holds either its
// previous content or all of `data`, whatever stops the write (Ctrl-C, a full
// disk): the bytes go to a new file in the same folder, synced, which one
// rename puts in the target's place. A write killed outright leaves its
// scratch file; the next write to the same target removes it. A symbolic
// link is followed, so the link stays and the file it names is replaced, with
// its permission bits, owner and group. Written in place instead, as one
// write: a path that is no regular file (a device, a pipe, a folder), a file
// with other hard links, one whose owner or group a new file cannot take, and
// a folder that takes no new file.
void write_file(const py::object& path, const py::object& data) {
    py::module_ os = py::module_::import("os");
    if (!names_an_entry_of_a_folder(os, path)) {
        // No file can be made there: open() refuses it as it refuses it
        // everywhere (IsADirectoryError for "out/", FileNotFoundError, ...).
        write_in_place(path, data);
        return;
    }
    py::object target = os.attr("path").attr("realpath")(path);
    std::optional<Scratch> scratch = open_scratch(os, path, target);
    if (!scratch) {
        write_in_place(path, data);
        return;
    }
    py::object file;
    try {
        remove_stale_scratch(os, target, *scratch);
        // The descriptor stays open until the rename: it holds the lock.
        file = py::module_::import("builtins")
                   .attr("open")(scratch->fd, "wb", py::arg("closefd") = false);
        file.attr("write")(data);
        py::object closing = std::move(file);
        closing.attr("close")();
        os.attr("fsync")(scratch->fd);
        commit_point();
        os.attr("replace")(scratch->name, target);
    } catch (...) {
        // Whatever stopped it, the target is untouched; the scratch file goes.
        if (file) {
            try {
                file.attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        discard(os, *scratch);
        throw;
    }
    os.attr("close")(scratch->fd);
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
        py::object print = py::module_::import("builtins").attr("print");
        py::object stdout_ = py::module_::import("sys").attr("stdout");
        commit_point();
        print(summary, py::arg("file") = stdout_);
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
          "The framed text summary of a result, without a final line feed.", tb::native_call);
    m.def("write_result", &write_result, py::arg("result"), py::arg("rem"),
          "Print the summary, or write it to the file named by rem['output']; a path "
          "ending in .json receives the JSON document of the result instead.", tb::native_call);
}

// Native paths of the transforms and the gradient: the operands are converted
// once, the series runs on the linked kernel core, and the result dictionary
// is built at the end. They give the dictionary loops' keys, key order and
// values exactly, so they are taken only for plain operands, for which the
// conversions cannot run caller code or fail.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tesvar/core/common/memory.hpp"
#include "tesvar/core/series/pyarith.hpp"
#include "tesvar/core/series/series.hpp"
#include "tesvar/core/velmar/velmar.hpp"
#include "ladder_strings.hpp"
#include "module.hpp"

namespace tesvar::modules::tomrel {

namespace v = core::velmar;

namespace {

// A key the native paths take. One with a negative index never is: the
// dictionary path refuses it as the reference backend does.
bool pack_plain(PyObject* key, v::LadderString& s) {
    return bind::pack_plain<bind::IndexRange::SpinOrbital>(key, s);
}

struct Plain {
    std::vector<PyObject*> keys;    // borrowed from the dictionary, held by `hold`
    std::vector<PyObject*> values;
    std::vector<py::object> hold;
    v::PackedOp terms;              // values as the kernel reads them (complex)
    std::vector<double> abs_values; // abs() of each original value
    // Built on the first gradient that reads this operator, then reused by
    // the gradients of the other generators (nothing else changes a Plain).
    mutable std::optional<v::HfIndex> hf;
};

bool plain_value(PyObject* val, v::Complex& c, double& mag) {
    if (PyComplex_CheckExact(val)) {
        c = {PyComplex_RealAsDouble(val), PyComplex_ImagAsDouble(val)};
        mag = std::hypot(c.real(), c.imag());
        return true;
    }
    if (PyFloat_CheckExact(val)) {
        c = {PyFloat_AS_DOUBLE(val), 0.0};
        mag = std::fabs(c.real());
        return true;
    }
    if (PyLong_CheckExact(val)) {
        const double d = PyLong_AsDouble(val);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        c = {d, 0.0};
        mag = std::fabs(d);
        return true;
    }
    return false;
}

bool read_plain(py::handle op, Plain& out) {
    if (!PyDict_CheckExact(op.ptr())) return false;
    const Py_ssize_t size = PyDict_GET_SIZE(op.ptr());
    out.keys.reserve(size);
    out.values.reserve(size);
    out.terms.reserve(size);
    out.abs_values.reserve(size);
    out.hold.reserve(2 * size);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    while (PyDict_Next(op.ptr(), &pos, &key, &val)) {
        v::PackedTerm t;
        double mag = 0.0;
        if (!pack_plain(key, t.s) || !plain_value(val, t.c, mag)) return false;
        out.hold.push_back(py::reinterpret_borrow<py::object>(key));
        out.hold.push_back(py::reinterpret_borrow<py::object>(val));
        out.keys.push_back(key);
        out.values.push_back(val);
        out.terms.push_back(t);
        out.abs_values.push_back(mag);
    }
    return true;
}

// The operator a vesk step hands to every call of the step (22 gradients, the
// angle search, the rotation) is one dictionary, and the next step's operator
// is the last rotation's result less its small terms: the same key and value
// objects, mostly in the same order. The module remembers the last operator it
// converted or built, with strong references to all its key and value objects,
// and reuses the packed form of every (key, value) pair it meets again by
// object identity. This is sound: a remembered key is an exact tuple of exact
// tuples of exact integers and a value an exact int, float or complex, all
// immutable, and the references held keep their addresses from being reused,
// so the same object always packs to the same term. A mutated dictionary simply
// shows other objects (or another order or size) and those pairs are
// converted afresh. Once the memo is the only holder of most of its keys, it
// is let go (see forget_dropped_operator).
struct Remembered {
    std::shared_ptr<const Plain> plain;
    // Open addressing from key address to position in plain->keys, built on
    // the first lookup that misses the sequential walk.
    std::vector<std::uint32_t> slots;  // position + 1, 0 empty
    std::size_t mask = 0;
};

Remembered& remembered() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Remembered> storage;
    return storage.call_once_and_store_result([] { return Remembered{}; }).get_stored();
}

inline std::size_t address_hash(const void* p) {
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(p) >> 4;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

void build_address_index(Remembered& r) {
    const Plain& p = *r.plain;
    std::size_t cap = 1024;
    while (cap < 2 * p.keys.size()) cap *= 2;
    r.slots.assign(cap, 0);
    r.mask = cap - 1;
    for (std::size_t k = 0; k < p.keys.size(); ++k) {
        std::size_t i = address_hash(p.keys[k]) & r.mask;
        while (r.slots[i] != 0) i = (i + 1) & r.mask;
        r.slots[i] = static_cast<std::uint32_t>(k + 1);
    }
}

// Position of `key` (by identity) in the remembered operator, or -1.
long find_remembered(Remembered& r, PyObject* key) {
    if (r.slots.empty()) build_address_index(r);
    std::size_t i = address_hash(key) & r.mask;
    while (r.slots[i] != 0) {
        const std::uint32_t k = r.slots[i] - 1;
        if (r.plain->keys[k] == key) return static_cast<long>(k);
        i = (i + 1) & r.mask;
    }
    return -1;
}

// A key held by nothing but the memo is in no live dictionary, and the memo
// never hands it out again (the keys a result borrows are those of the
// operand in hand), so it can never be met again. When that holds for at
// least half of the keys looked at, the operator's dictionary is gone and what
// is left would mostly never be reused. At most 64 keys, spread evenly, are
// looked at: the test costs the same for any size.
bool mostly_dropped(const Plain& p) {
    constexpr std::size_t kLooks = 64;
    const std::size_t n = p.keys.size();
    const std::size_t looks = std::min(n, kLooks);
    std::size_t alone = 0;
    for (std::size_t s = 0; s < looks; ++s) {
        if (Py_REFCNT(p.keys[s * n / looks]) == 1) ++alone;
    }
    return 2 * alone >= looks;
}

void forget_if_dropped(Remembered& r) {
    if (!r.plain || !mostly_dropped(*r.plain)) return;
    r.slots = {};
    r.mask = 0;
    r.plain.reset();
}

void remember(std::shared_ptr<const Plain> p) {
    // Too large for the 32-bit positions of the index: keep nothing.
    if (p->keys.size() >= std::numeric_limits<std::uint32_t>::max()) p.reset();
    Remembered& r = remembered();
    r.slots.clear();
    r.mask = 0;
    r.plain = std::move(p);  // the previous operator's references go last
}

// read_plain for the large operand of a call, reusing what the module
// remembers. Nothing here can run Python code (exact dictionaries, tuples and
// numbers only), so the remembered operator cannot change while it is read.
std::shared_ptr<const Plain> read_plain_remembered(py::handle op) {
    Remembered& r = remembered();
    forget_if_dropped(r);  // not to hold a dropped operator through this call
    if (!PyDict_CheckExact(op.ptr())) return nullptr;
    const std::shared_ptr<const Plain> prev = r.plain;
    const Py_ssize_t size = PyDict_GET_SIZE(op.ptr());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    // The very operator met last, unchanged: every pair in place.
    if (prev && static_cast<std::size_t>(size) == prev->keys.size()) {
        std::size_t k = 0;
        bool same = true;
        while (PyDict_Next(op.ptr(), &pos, &key, &val)) {
            if (k >= prev->keys.size() || prev->keys[k] != key || prev->values[k] != val) {
                same = false;
                break;
            }
            ++k;
        }
        if (same && k == prev->keys.size()) return prev;
        pos = 0;
    }
    auto out = std::make_shared<Plain>();
    out->keys.reserve(size);
    out->values.reserve(size);
    out->terms.reserve(size);
    out->abs_values.reserve(size);
    out->hold.reserve(2 * size);
    std::size_t next = 0;  // where the remembered walk is expected to continue
    while (PyDict_Next(op.ptr(), &pos, &key, &val)) {
        v::PackedTerm t;
        double mag = 0.0;
        long k = -1;
        if (prev) {
            if (next < prev->keys.size() && prev->keys[next] == key) {
                k = static_cast<long>(next);
            } else {
                k = find_remembered(r, key);
            }
        }
        if (k >= 0) {
            next = static_cast<std::size_t>(k) + 1;
            t.s = prev->terms[k].s;
            if (prev->values[k] == val) {
                t.c = prev->terms[k].c;
                mag = prev->abs_values[k];
            } else if (!plain_value(val, t.c, mag)) {
                return nullptr;
            }
        } else if (!pack_plain(key, t.s) || !plain_value(val, t.c, mag)) {
            return nullptr;
        }
        out->hold.push_back(py::reinterpret_borrow<py::object>(key));
        out->hold.push_back(py::reinterpret_borrow<py::object>(val));
        out->keys.push_back(key);
        out->values.push_back(val);
        out->terms.push_back(t);
        out->abs_values.push_back(mag);
    }
    remember(out);
    return out;
}

// The keys of a dictionary are distinct, and so are their packed forms.
v::SeriesMap start_map(const Plain& h) {
    std::vector<v::SeriesEntry> entries(h.terms.size());
    for (std::size_t i = 0; i < h.terms.size(); ++i) {
        v::SeriesEntry& e = entries[i];
        e.key = v::pack_key(h.terms[i].s);
        e.value = h.terms[i].c;
        e.orig_abs = h.abs_values[i];
        e.origin = static_cast<long>(i);
    }
    return v::SeriesMap::from_entries(std::move(entries));
}

// Untouched coefficients keep the caller's key and value objects; new keys
// are built from shared (index, action) tuples. The result is remembered with
// its packed form, for the calls that take it (or its truncation) next.
py::dict to_dict(const v::SeriesMap& m, const Plain& h) {
    const std::size_t size = m.entries().size();
    bind::TermDictWriter out(size);
    auto made = std::make_shared<Plain>();
    made->keys.reserve(size);
    made->values.reserve(size);
    made->terms.reserve(size);
    made->abs_values.reserve(size);
    made->hold.reserve(2 * size);
    for (const v::SeriesEntry& e : m.entries()) {
        py::object value;
        v::PackedTerm t;
        double mag = 0.0;
        if (e.touched) {
            value = bind::steal(PyComplex_FromDoubles(e.value.real(), e.value.imag()));
            t.c = e.value;
            mag = std::hypot(e.value.real(), e.value.imag());  // as read_plain finds it
        } else {
            value = py::reinterpret_borrow<py::object>(h.values[e.origin]);
            t.c = h.terms[e.origin].c;
            mag = h.abs_values[e.origin];
        }
        PyObject* key = nullptr;
        if (e.origin >= 0) {
            key = h.keys[e.origin];
            t.s = h.terms[e.origin].s;
            out.add(key, value.ptr());
        } else {
            key = out.add(e.key, value.ptr());
            t.s = v::unpack_key(e.key);
        }
        made->keys.push_back(key);
        made->values.push_back(value.ptr());
        made->terms.push_back(t);
        made->abs_values.push_back(mag);
        made->hold.push_back(py::reinterpret_borrow<py::object>(key));
        made->hold.push_back(std::move(value));
    }
    remember(std::move(made));
    return std::move(out).take();
}

// Bytes the conversion of a series' result spends on each term beyond the
// series' own copy: the cut copy, the remembered packed form with its address
// index, and the Python objects (a key tuple of up to eight shared pairs with
// its collector header, a complex value, and the dictionary's entry and
// index, which its growth may briefly double).
constexpr double kResultBytesPerTerm =
    sizeof(v::SeriesEntry) + sizeof(v::PackedTerm) + 2 * sizeof(PyObject*) + sizeof(double) +
    2 * sizeof(py::object) + 4 * sizeof(std::uint32_t) + 112 + 32 + 64;

}  // namespace

std::optional<py::dict> native_similarity(py::handle h, py::handle generator, long long n_comm,
                                          std::optional<long long> max_body) {
    const std::shared_ptr<const Plain> hp_ptr = read_plain_remembered(h);
    Plain gp;
    if (!hp_ptr || !read_plain(generator, gp)) return std::nullopt;
    const Plain& hp = *hp_ptr;
    std::vector<double> factors;
    for (long long n = 1; n <= n_comm; ++n) factors.push_back(core::series::inverse_factorial(n));
    const v::SeriesBudget budget{core::available_memory_bytes(), kResultBytesPerTerm};
    v::SeriesMap out = v::similarity_series(start_map(hp), hp.terms, gp.terms, factors, max_body,
                                            bind::python_interrupt(), budget);
    out = out.cut(core::series::kAlgebraCut);
    if (max_body) out = out.truncate(*max_body);
    return to_dict(out, hp);
}

std::optional<py::dict> native_rotation(py::handle h, py::handle generator, double eps,
                                        long long substeps, std::optional<long long> max_body) {
    const std::shared_ptr<const Plain> hp_ptr = read_plain_remembered(h);
    Plain gp;
    if (!hp_ptr || !read_plain(generator, gp)) return std::nullopt;
    const Plain& hp = *hp_ptr;
    const v::SeriesMap out = v::rotate_series(start_map(hp), gp.terms, eps, substeps, max_body,
                                              bind::python_interrupt());
    return to_dict(out, hp);
}

void forget_dropped_operator() { forget_if_dropped(remembered()); }

namespace {
// The reference backend with its own, native hf_expectation (not replaced on
// the class or the instance), whose sum the native path reproduces.
bool is_reference_backend(py::handle ref) {
    PyObject* mod = PyImport_GetModule(py::str("tesvar.backends.heskin").ptr());
    if (mod == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object heskin = py::reinterpret_steal<py::object>(mod);
    if (!py::hasattr(heskin, "Heskin")) return false;
    py::object cls = heskin.attr("Heskin");
    if (reinterpret_cast<PyObject*>(Py_TYPE(ref.ptr())) != cls.ptr()) return false;
    py::object fn = cls.attr("__dict__").attr("get")("hf_expectation");
    if (!PyInstanceMethod_Check(fn.ptr()) ||
        !PyCFunction_Check(PyInstanceMethod_Function(fn.ptr()))) {
        return false;
    }
    if (py::hasattr(ref, "__dict__") && ref.attr("__dict__").contains("hf_expectation")) return false;
    return true;
}
}  // namespace

std::optional<py::object> native_hf_commutator(py::handle h, py::handle generator,
                                               py::handle occupied, py::handle ref) {
    if (!is_reference_backend(ref)) return std::nullopt;
    const std::shared_ptr<const Plain> hp_ptr = read_plain_remembered(h);
    Plain gp;
    if (!hp_ptr || !read_plain(generator, gp)) return std::nullopt;
    const Plain& hp = *hp_ptr;
    // The commutator's length errors come first, then those of set(occupied)
    // and of the OpenFermion import, as in the dictionary path.
    if (!hp.hf) hp.hf = v::hf_index(hp.terms);
    int g_max = 0;
    for (const auto& tb : gp.terms) g_max = std::max(g_max, tb.s.n);
    if (hp.hf->max_len + g_max > v::kMaxOps) {  // some pair may be too long
        for (const auto& ta : hp.terms)
            for (const auto& tb : gp.terms)
                if (!v::skip_pair(v::pair_product(ta.c, tb.c)))
                    v::check_product_length(ta.s.n, tb.s.n);
    }
    py::object occ_set = bind::steal(PySet_New(occupied.ptr()));
    std::array<bool, v::kIndexCount> occ{};
    for (int i = 0; i < v::kIndexCount; ++i) {
        py::int_ index(i + v::kMinIndex);
        const int r = PySet_Contains(occ_set.ptr(), index.ptr());
        if (r < 0) throw py::error_already_set();
        occ[i] = r == 1;
    }
    py::module_::import("openfermion").attr("normal_ordered");
    // Only number-diagonal terms count, so only the pairs that can yield them
    // are normal-ordered; the sum runs in the full commutator's key order.
    const v::Complex total = v::hf_commutator_sum(hp.terms, *hp.hf, gp.terms, occ);
    return bind::steal(PyComplex_FromDoubles(total.real(), total.imag()));
}

}  // namespace tesvar::modules::tomrel

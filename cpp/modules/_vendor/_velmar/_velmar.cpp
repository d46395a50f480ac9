// _velmar: the native operator kernel. Converts the caller's term tuples and
// coefficient dictionaries into packed strings, runs the kernel core on them
// and returns the accumulator as a new dictionary {term tuple: complex}.
#include <algorithm>
#include <array>
#include <complex>
#include <utility>
#include <stdexcept>
#include <vector>

#include "tesvar/core/velmar/velmar.hpp"
#include "tesvar_bind.hpp"
#include "term_reader.hpp"

namespace py = pybind11;
namespace v = tesvar::core::velmar;
namespace tb = tesvar::bind;

namespace {

// The per-term paths use the C API with explicit references: pybind11's
// object wrappers check the interpreter lock on every reference change.

// Owns one reference; released on every way out.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }

private:
    PyObject* p_ = nullptr;
};

PyObject* check(PyObject* p) {
    if (p == nullptr) throw py::error_already_set();
    return p;
}

// A key as a tuple: a tuple as it is, any other sequence through the
// sequence conversion; anything that cannot be iterated is no term.
Ref as_tuple(PyObject* obj) {
    if (PyTuple_Check(obj)) return Ref::borrow(obj);
    if (!tb::iterable(obj)) tb::StandardWording::raise(tb::TermFault::TermNotSequence, obj, obj);
    return Ref(check(PySequence_Tuple(obj)));
}

// A coefficient: any number a complex double holds (TypeError for a str, None
// or list, OverflowError for an int beyond the double range).
std::complex<double> to_coef(PyObject* p) {
    if (PyComplex_CheckExact(p)) return {PyComplex_RealAsDouble(p), PyComplex_ImagAsDouble(p)};
    if (PyFloat_CheckExact(p)) return {PyFloat_AS_DOUBLE(p), 0.0};
    const Py_complex c = PyComplex_AsCComplex(p);
    if (c.real == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            tb::raise(PyExc_OverflowError, "coefficient is too large to convert to a complex double");
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            tb::raise(PyExc_TypeError, std::string("coefficient must be a number, not ") + Py_TYPE(p)->tp_name);
        }
        throw py::error_already_set();
    }
    return {c.real, c.imag};
}

// A small exact int read straight from its digits (no call, no hook); false
// for anything else, which then takes the general conversion.
inline bool small_int(PyObject* o, long& out) {
    if (!PyLong_CheckExact(o)) return false;
    const Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) return false;
    const long digit = static_cast<long>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
    out = size == 0 ? 0 : (size > 0 ? digit : -digit);
    return true;
}

v::LadderString pack_term(PyObject* term) {
    const Py_ssize_t n = PyTuple_GET_SIZE(term);
    v::check_length(n);
    v::LadderString s;
    s.n = static_cast<int>(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* raw = PyTuple_GET_ITEM(term, k);
        long index = 0, action = 0;
        // The common item, a pair of small exact ints, runs no caller code.
        if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2 &&
            small_int(PyTuple_GET_ITEM(raw, 0), index) &&
            small_int(PyTuple_GET_ITEM(raw, 1), action) && index >= v::kMinIndex &&
            index <= v::kMaxIndex && (action == 0 || action == 1)) {
            s.ops[k] = {static_cast<std::int8_t>(index), static_cast<std::int8_t>(action)};
            continue;
        }
        // Otherwise hold the item: its hooks may run any code.
        const Ref item = Ref::borrow(raw);
        const tb::LadderRead l = tb::read_ladder(py::handle(term), py::handle(item.get()));
        // Beyond 32 bits is an overflow; make_op checks the kernel's range.
        if (l.index < -2147483648LL || l.index > 2147483647LL)
            tb::ladder_fault(PyExc_OverflowError, term, item.get(), "index does not fit a 32-bit integer");
        s.ops[k] = v::make_op(l.index, l.action);
    }
    return s;
}

[[noreturn]] void no_tuple() {
    PyErr_Clear();
    tb::raise(PyExc_RuntimeError, "Could not allocate tuple object!");
}

// The (index, action) tuples of one result, made once per call and shared,
// each with its hash, from which the hash of a key tuple follows without
// hashing its items again.
class PairTuples {
public:
    PyObject* get(v::LadderOp op, Py_uhash_t& hash) {
        Slot& slot = cache_[(op.index + 128) * 2 + op.action];
        if (slot.tuple.get() == nullptr) {
            PyObject* t = PyTuple_New(2);
            if (t == nullptr) no_tuple();
            slot.tuple = Ref(t);
            PyTuple_SET_ITEM(t, 0, check(PyLong_FromLong(op.index)));
            PyTuple_SET_ITEM(t, 1, check(PyLong_FromLong(op.action)));
            // Integers only: no cycle can pass through it, so the cyclic
            // collector need not track it (the interpreter would untrack it
            // itself at its next collection).
            PyObject_GC_UnTrack(t);
            const Py_hash_t h = PyObject_Hash(t);
            if (h == -1) throw py::error_already_set();
            slot.hash = static_cast<Py_uhash_t>(h);
        }
        hash = slot.hash;
        return slot.tuple.get();
    }

private:
    struct Slot {
        Ref tuple;
        Py_uhash_t hash = 0;
    };
    std::array<Slot, 512> cache_;
};

// The interpreter's tuple hash (xxHash-style lanes), folded one item hash at a
// time. Checked against the interpreter on the first key of every result, so
// a different rule would only cost the shortcut, never a wrong dictionary.
class TupleHash {
public:
    void add(Py_uhash_t lane) {
        acc_ += lane * kPrime2;
        acc_ = (acc_ << 31) | (acc_ >> 33);
        acc_ *= kPrime1;
    }
    Py_hash_t finish(Py_ssize_t len) const {
        const Py_uhash_t acc = acc_ + (static_cast<Py_uhash_t>(len) ^ (kPrime5 ^ 3527539UL));
        if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
        return static_cast<Py_hash_t>(acc);
    }

private:
    static constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
    static constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
    static constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
    Py_uhash_t acc_ = kPrime5;
};
static_assert(sizeof(Py_uhash_t) == 8, "the tuple hash rule above is the 64-bit one");

py::dict acc_to_dict(const v::OrderedAcc& acc) {
    PyObject* raw = _PyDict_NewPresized(static_cast<Py_ssize_t>(acc.live_count()));
    if (raw == nullptr) {
        PyErr_Clear();
        tb::raise(PyExc_RuntimeError, "Could not allocate dict object!");
    }
    py::dict out = py::reinterpret_steal<py::dict>(raw);
    PairTuples pairs;
    bool checked = false;
    bool known_hash = false;
    for (const v::AccEntry& e : acc.entries()) {
        if (v::is_tombstone(e)) continue;
        const int n = e.key.size();
        PyObject* t = PyTuple_New(n);
        if (t == nullptr) no_tuple();
        const Ref term(t);
        TupleHash hash;
        for (int k = 0; k < n; ++k) {
            Py_uhash_t lane = 0;
            PyObject* pair = pairs.get(e.key.op(k), lane);
            Py_INCREF(pair);
            PyTuple_SET_ITEM(t, k, pair);
            hash.add(lane);
        }
        PyObject_GC_UnTrack(t);  // holds only untracked pairs
        const Py_hash_t h = hash.finish(n);
        if (!checked) {
            const Py_hash_t real = PyObject_Hash(t);
            if (real == -1) throw py::error_already_set();
            known_hash = real == h;
            checked = true;
        }
        const Ref coef(check(PyComplex_FromDoubles(e.coef.real(), e.coef.imag())));
        const int rc = known_hash ? _PyDict_SetItem_KnownHash(raw, t, coef.get(), h)
                                  : PyDict_SetItem(raw, t, coef.get());
        if (rc != 0) throw py::error_already_set();
    }
    return out;
}

// Strong references to every key and value, taken before any conversion runs:
// conversion hooks of the caller's objects may change the dictionary.
std::vector<std::pair<Ref, Ref>> snapshot(PyObject* d) {
    std::vector<std::pair<Ref, Ref>> out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* val = nullptr;
    while (PyDict_Next(d, &pos, &k, &val)) out.emplace_back(Ref::borrow(k), Ref::borrow(val));
    return out;
}

py::dict fast_normal_order(py::tuple term) {
    const v::LadderString s = pack_term(term.ptr());
    v::OrderedAcc acc(64);
    v::normal_order_string(s, acc, v::Complex(1.0, 0.0));
    return acc_to_dict(acc);
}

// The walk of a·b (or [a, b]): a's terms outer, b's inner, each pair's
// coefficient product tested before b's operators are read. A term of b is
// converted once, when first met, and its operators when first needed.
py::dict product(const py::dict& a, const py::dict& b, bool commutator) {
    const auto a_items = snapshot(a.ptr());
    const auto b_items = snapshot(b.ptr());
    struct BTerm {
        Ref key;
        v::Complex c;
        v::PreparedTerm s;
        bool have_coef = false;
        bool have_ops = false;
    };
    std::vector<BTerm> bt(b_items.size());
    // Room for at least one entry per term of a: the index then rarely grows.
    v::OrderedAcc acc(std::max<std::size_t>(256, a_items.size()));
    // Cancelled entries stay in place, so a commutator with a few terms
    // usually appends more entries than a has terms: room for two per term
    // spares the copy of a grown buffer (only the part used is ever touched).
    acc.reserve_entries(a_items.size() * std::min<std::size_t>(b_items.size(), 2));
    v::NormalOrderStack& stack = v::thread_stack();
    tesvar::core::Interrupt interrupt = tesvar::bind::python_interrupt();
    for (const auto& [ka, va] : a_items) {
        interrupt.tick();
        const Ref key_a = as_tuple(ka.get());
        const v::Complex ca = to_coef(va.get());
        const v::PreparedTerm sa = v::prepare(pack_term(key_a.get()));
        for (std::size_t j = 0; j < bt.size(); ++j) {
            BTerm& t = bt[j];
            if (!t.have_coef) {
                t.key = as_tuple(b_items[j].first.get());
                t.c = to_coef(b_items[j].second.get());
                t.have_coef = true;
            }
            const v::Complex c = v::pair_product(ca, t.c);
            if (v::skip_pair(c)) continue;
            if (!t.have_ops) {
                t.s = v::prepare(pack_term(t.key.get()));
                t.have_ops = true;
            }
            v::emit_prepared_pair(sa, t.s, c, commutator, acc, stack);
        }
    }
    return acc_to_dict(acc);
}

py::dict fast_mul(py::dict a, py::dict b) { return product(a, b, false); }
py::dict fast_comm(py::dict a, py::dict b) { return product(a, b, true); }

}  // namespace

PYBIND11_MODULE(_velmar, m) {
    tesvar::bind::require_python_311("_velmar");
    m.doc() = "C++ kernel for fermionic normal-ordering, mul, comm";
    m.def("fast_normal_order", &fast_normal_order,
          "Normal-order a single ladder string (tuple) \u2192 dict {tuple: complex}");
    m.def("fast_mul", &fast_mul, "A \u00b7 B, normal-ordered.  A, B: dict {tuple: complex}");
    m.def("fast_comm", &fast_comm,
          "[A, B] = A\u00b7B \u2212 B\u00b7A, normal-ordered.  A, B: dict {tuple: complex}");
}

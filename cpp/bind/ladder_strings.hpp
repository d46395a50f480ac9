// Terms in and out of the operator kernel's packed form: one packer from term
// tuples into LadderString, one writer of result dictionaries from packed
// keys. The kernel module and the CPU backend both use them, so a term reads
// the same and a result comes back the same on either path.
//
// The kernel reads indices as signed bytes, -128 to 127; an index beyond that
// range is refused with a ValueError naming it. The CPU backend reads the same
// terms but holds spin-orbitals only, 0 to 127: a negative index is refused
// there with the reference backend's ValueError ("Invalid index in factor
// ..."), so that the two backends agree. An index, action or coefficient that
// the kernel cannot convert at all raises KernelTypeError or
// KernelOverflowError (each a RuntimeError too); every other fault of a term
// answers as the term reader says (term_reader.hpp). The kernel reads an
// operator by its first two items, whatever follows; the CPU backend takes
// two-value pairs only (read_operator).
#pragma once

#include "cpython_private.hpp"
#include "py_ref.hpp"
#include "term_reader.hpp"
#include "tesvar/core/velmar/velmar.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace tesvar::bind {

// ---- reading --------------------------------------------------------------------

// The indices a reader takes.
enum class IndexRange {
    Signed,       // the kernel's own: -128 to 127
    SpinOrbital,  // the CPU backend's: 0 to 127, a negative index refused as the reference does
};

template <IndexRange R>
inline constexpr long kLowestIndex = R == IndexRange::Signed ? core::velmar::kMinIndex : 0;

// The kernel's wording: the standard texts, with an index or action that the
// integer conversion refuses raised as types that are also RuntimeErrors.
struct KernelWording : StandardWording {
    [[noreturn]] static void raise(TermFault fault, py::handle term, py::handle pair,
                                   py::handle value = py::handle()) {
        switch (fault) {
            case TermFault::IndexType:
            case TermFault::ActionType:
                raise_as(shared_error("KernelTypeError"), fault, term, pair, value);
            case TermFault::IndexOverflow:
                raise_as(shared_error("KernelOverflowError"), fault, term, pair, value);
            default:
                StandardWording::raise(fault, term, pair, value);
        }
    }
};

// One operator that is not the usual pair, as each reader takes it. The
// kernel reads any sequence by its first two items (read_leading_pair); the
// CPU backend takes a pair of exactly two values (read_ladder), so that a
// longer one is refused with a ValueError, as the reference backend does.
template <IndexRange R>
inline LadderRead read_operator(py::handle term, py::handle item) {
    if constexpr (R == IndexRange::Signed) {
        return read_leading_pair<KernelWording>(term, item);
    } else {
        return read_ladder<KernelWording>(term, item);
    }
}

// The usual pair, an exact tuple of two exact small ints, index within the
// range and action 0 or 1: read in place, running no code. False for any other
// pair.
template <IndexRange R>
inline bool plain_ladder(PyObject* pair, core::velmar::LadderOp& op) {
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
    long index = 0;
    long action = 0;
    if (!cpython::small_int(PyTuple_GET_ITEM(pair, 0), index) ||
        !cpython::small_int(PyTuple_GET_ITEM(pair, 1), action)) {
        return false;
    }
    if (index < kLowestIndex<R> || index > core::velmar::kMaxIndex || (action != 0 && action != 1)) {
        return false;
    }
    op = {static_cast<std::int8_t>(index), static_cast<std::int8_t>(action)};
    return true;
}

// Packs a key that is an exact tuple of at most 24 usual pairs; false (s then
// unspecified) for any other key, which no caller code has run on.
template <IndexRange R>
inline bool pack_plain(PyObject* key, core::velmar::LadderString& s) {
    if (!PyTuple_CheckExact(key)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(key);
    if (n > core::velmar::kMaxOps) return false;
    s.n = static_cast<int>(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (!plain_ladder<R>(PyTuple_GET_ITEM(key, k), s.ops[k])) return false;
    }
    return true;
}

// Packs a term tuple (a tuple or a subclass) for the kernel. The usual pair is
// read in place; any other goes through the term reader, which may run the
// caller's code (__index__, the sequence protocol). Raises for a malformed
// term and for one beyond the kernel's limits.
template <IndexRange R>
inline core::velmar::LadderString pack_term(PyObject* term) {
    namespace v = core::velmar;
    const Py_ssize_t n = PyTuple_GET_SIZE(term);
    v::check_length(n);
    v::LadderString s;
    s.n = static_cast<int>(n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* raw = PyTuple_GET_ITEM(term, k);
        if (plain_ladder<R>(raw, s.ops[k])) continue;
        // Held: its hooks may run any code, the term's removal included.
        const py::object item = py::reinterpret_borrow<py::object>(raw);
        const LadderRead l = read_operator<R>(py::handle(term), item);
        if constexpr (R == IndexRange::SpinOrbital) {
            if (l.index < 0) OpenFermionWording::raise(TermFault::IndexType, py::handle(term), item);
        }
        if (l.index < -2147483648LL || l.index > 2147483647LL) {
            const py::object type = shared_error("KernelOverflowError");
            ladder_fault(type.ptr(), term, item, "index does not fit a 32-bit integer");
        }
        if (l.index < kLowestIndex<R> || l.index > v::kMaxIndex) {
            ladder_fault(PyExc_ValueError, term, item,
                         "spin-orbital index " + std::to_string(l.index) +
                             " is outside the kernel range " + std::to_string(kLowestIndex<R>) +
                             ".." + std::to_string(v::kMaxIndex));
        }
        s.ops[k] = v::make_op(l.index, l.action);
    }
    return s;
}

// ---- writing --------------------------------------------------------------------

// The (index, action) tuples of one result, made once and shared by its keys,
// each with its hash when the tuple hash shortcut is there. Only the slots
// flagged in `filled_` are set: a result of a few keys (one normal-ordered
// term) does not pay for clearing, or releasing, all 512 of them.
class PairTuples {
public:
    PairTuples() = default;
    PairTuples(const PairTuples&) = delete;
    PairTuples& operator=(const PairTuples&) = delete;
    ~PairTuples() {
        for (std::size_t k = 0; k < made_count_; ++k) Py_DECREF(slots_[made_[k]].tuple);
    }

    PyObject* get(core::velmar::LadderOp op, Py_uhash_t& hash) {
        const std::size_t i = static_cast<std::size_t>(op.index - core::velmar::kMinIndex) * 2 +
                              static_cast<std::size_t>(op.action);
        if (((filled_[i / 64] >> (i % 64)) & 1U) == 0) make(i, op);
        const Slot& slot = slots_[i];
        hash = slot.hash;
        return slot.tuple;
    }

private:
    static constexpr std::size_t kSlots = 2 * core::velmar::kIndexCount;

    // Out of line: it runs once per distinct pair, the lookup once per operator.
    [[gnu::noinline]] void make(std::size_t i, core::velmar::LadderOp op) {
        Ref t(checked(PyTuple_New(2)));
        PyTuple_SET_ITEM(t.get(), 0, checked(PyLong_FromLong(op.index)));
        PyTuple_SET_ITEM(t.get(), 1, checked(PyLong_FromLong(op.action)));
        // Integers only: no cycle can pass through it, so the cyclic
        // collector need not track it (it would untrack it itself at its
        // next collection).
        PyObject_GC_UnTrack(t.get());
        Py_uhash_t hash = 0;
        if constexpr (cpython::kInternals) {
            const Py_hash_t h = PyObject_Hash(t.get());
            if (h == -1) throw py::error_already_set();
            hash = static_cast<Py_uhash_t>(h);
        }
        slots_[i].hash = hash;
        slots_[i].tuple = t.release();
        made_[made_count_++] = static_cast<std::uint16_t>(i);
        filled_[i / 64] |= std::uint64_t{1} << (i % 64);
    }

    struct Slot {
        PyObject* tuple;  // one reference owned per filled slot
        Py_uhash_t hash;
    };
    std::array<std::uint64_t, kSlots / 64> filled_{};
    std::array<Slot, kSlots> slots_;          // set only where filled_ says so
    std::array<std::uint16_t, kSlots> made_;  // the filled slots, for the release
    std::size_t made_count_ = 0;
};
static_assert(2 * core::velmar::kIndexCount % 64 == 0, "the slot flags fill whole words");

// Builds one result dictionary {term tuple: value} in insertion order. The
// dictionary is made with room for `expected` entries; a key built from a
// packed key is a new tuple of shared pair tuples, inserted with its hash
// computed on the way (checked once against the interpreter's). Running out
// of memory raises the interpreter's MemoryError.
class TermDictWriter {
public:
    explicit TermDictWriter(std::size_t expected)
        : dict_(py::reinterpret_steal<py::dict>(checked(cpython::new_dict(expected)))) {}

    // dict[tuple of key] = value; returns that tuple, held by the dictionary.
    PyObject* add(const core::velmar::PackedKey& key, PyObject* value) {
        const int n = key.size();
        Ref term(checked(PyTuple_New(n)));
        PyObject* t = term.get();
        cpython::TupleHash hash;
        for (int k = 0; k < n; ++k) {
            Py_uhash_t lane = 0;
            PyObject* pair = pairs_.get(key.op(k), lane);
            Py_INCREF(pair);
            PyTuple_SET_ITEM(t, k, pair);
            if constexpr (cpython::kInternals) hash.add(lane);
        }
        PyObject_GC_UnTrack(t);  // holds only untracked pairs
        int rc = 0;
        if constexpr (cpython::kInternals) {
            const Py_hash_t h = hash.finish(n);
            if (!checked_) {
                const Py_hash_t real = PyObject_Hash(t);
                if (real == -1) throw py::error_already_set();
                known_hash_ = real == h;
                checked_ = true;
            }
            rc = known_hash_ ? cpython::dict_insert(dict_.ptr(), t, value, h)
                             : PyDict_SetItem(dict_.ptr(), t, value);
        } else {
            rc = PyDict_SetItem(dict_.ptr(), t, value);
        }
        if (rc != 0) throw py::error_already_set();
        return t;
    }

    // dict[key] = value for a key object of the caller's.
    void add(PyObject* key, PyObject* value) {
        if (PyDict_SetItem(dict_.ptr(), key, value) != 0) throw py::error_already_set();
    }

    // dict[tuple of key] = complex(c).
    void add(const core::velmar::PackedKey& key, core::velmar::Complex c) {
        Ref value(checked(PyComplex_FromDoubles(c.real(), c.imag())));
        add(key, value.get());
    }

    // The dictionary, handed over by a writer that is done.
    py::dict take() && { return std::move(dict_); }

private:
    py::dict dict_;
    PairTuples pairs_;
    bool checked_ = false;
    bool known_hash_ = false;
};

}  // namespace tesvar::bind

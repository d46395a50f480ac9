// Reading operator terms: a term is a sequence of (index, action) pairs, and
// every module that takes a FermionOp reads it here, so one malformed term
// gets one answer everywhere. Each kind of fault has one exception type:
//
//   term not a sequence, pair not a sequence      TypeError
//   pair of other than two values                 LadderPairError (a ValueError and an IndexError)
//   index or action not an integer                TypeError
//   index beyond 64 bits                          OverflowError
//   action other than 0 or 1, however large       ValueError
//
// and every message names the term and the bad pair. (read_leading_pair, the
// operator kernel's reading, takes a sequence of two or more values, a str
// among them, by its first two.) A module whose wording is
// fixed elsewhere (the reference backend repeats OpenFermion's) passes its own
// Wording; range checks stay with each module, raised through ladder_fault.
// A module that hands a core term back to Python writes it here too
// (term_tuple), in the form read.
#pragma once

#include "py_ref.hpp"
#include "tesvar_bind.hpp"
#include "tesvar/core/common/fermion.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tesvar::bind {

// Whether iter(obj) can succeed: obj has __iter__ or is a sequence.
inline bool iterable(PyObject* obj) {
    return Py_TYPE(obj)->tp_iter != nullptr || PySequence_Check(obj);
}

// One ladder operator as read from a term, before any module's range check.
struct LadderRead {
    long long index;
    int action;
};

enum class TermFault {
    TermNotSequence,  // the term itself cannot be iterated
    PairNotSequence,  // an element of the term cannot be unpacked
    PairLength,       // an element unpacks into other than two values
    IndexType,        // the index is not an integer
    ActionType,       // the action is not an integer
    IndexOverflow,    // the index does not fit 64 bits
    ActionValue,      // the action is neither 0 nor 1
};

namespace detail {

inline std::string repr_text(py::handle obj) {
    PyObject* r = PyObject_Repr(obj.ptr());
    if (r == nullptr) {
        PyErr_Clear();
        return "<" + type_name(obj) + " object>";
    }
    py::object held = py::reinterpret_steal<py::object>(r);
    return held.cast<std::string>();
}

// "term <term>, pair <pair>: <what>"
inline std::string pair_text(py::handle term, py::handle pair, const std::string& what) {
    return "term " + repr_text(term) + ", pair " + repr_text(pair) + ": " + what;
}

}  // namespace detail

// The standard wording: see the table at the top. A module whose actions are
// any value equal to 1 or 0 (1.0 and True among them) sets
// actions_by_equality in a Wording derived from this one; a module that
// raises some faults as another type keeps the text through raise_as.
// `value` is the index or action at fault, where the reader has it in hand
// (a pair read through the sequence conversion may not be indexable);
// without it, it is read from the pair again.
struct StandardWording {
    static constexpr bool actions_by_equality = false;
    [[noreturn]] static void raise(TermFault fault, py::handle term, py::handle pair,
                                   py::handle value = py::handle()) {
        switch (fault) {
            case TermFault::TermNotSequence:
            case TermFault::PairNotSequence:
            case TermFault::IndexType:
            case TermFault::ActionType:
                raise_as(PyExc_TypeError, fault, term, pair, value);
            case TermFault::PairLength:
                // A ValueError (what unpacking raises) and an IndexError (what
                // indexing a short tuple raises).
                raise_as(shared_error("LadderPairError"), fault, term, pair, value);
            case TermFault::IndexOverflow:
                raise_as(PyExc_OverflowError, fault, term, pair, value);
            case TermFault::ActionValue:
                raise_as(PyExc_ValueError, fault, term, pair, value);
        }
        bind::raise(PyExc_SystemError, "unknown term fault");
    }

    // The standard text of `fault`, raised as `type`.
    [[noreturn]] static void raise_as(py::handle type, TermFault fault, py::handle term,
                                      py::handle pair, py::handle value = py::handle()) {
        using detail::pair_text;
        switch (fault) {
            case TermFault::TermNotSequence:
                bind::raise(type, "term " + detail::repr_text(term) +
                                      " is not a sequence of (index, action) pairs");
            case TermFault::PairNotSequence:
                bind::raise(type, pair_text(term, pair, "cannot unpack into (index, action): " +
                                                            type_name(pair) + " is not a sequence"));
            case TermFault::PairLength:
                bind::raise(type, pair_text(term, pair, "does not unpack into (index, action)"));
            case TermFault::IndexType:
            case TermFault::ActionType: {
                const bool index = fault == TermFault::IndexType;
                const py::object held = value_of(pair, value, index ? 0 : 1);
                bind::raise(type, pair_text(term, pair, std::string(index ? "index" : "action") +
                                                            " must be an integer, not " +
                                                            type_name(held)));
            }
            case TermFault::IndexOverflow:
                bind::raise(type, pair_text(term, pair, "index does not fit a 64-bit integer"));
            case TermFault::ActionValue: {
                const py::object held = value_of(pair, value, 1);
                bind::raise(type, pair_text(term, pair, "action must be 0 or 1; the pair has action " +
                                                            detail::repr_text(held)));
            }
        }
        bind::raise(PyExc_SystemError, "unknown term fault");
    }

private:
    // `value` held, or else pair[k].
    static py::object value_of(py::handle pair, py::handle value, Py_ssize_t k) {
        if (value) return py::reinterpret_borrow<py::object>(value);
        PyObject* item = PySequence_GetItem(pair.ptr(), k);
        if (item == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(item);
    }
};

// A module's own fault on a pair it has read (an index beyond its modes, say):
// `type` with "term <term>, pair <pair>: <what>".
[[noreturn]] inline void ladder_fault(PyObject* type, py::handle term, py::handle pair,
                                      const std::string& what) {
    bind::raise(type, detail::pair_text(term, pair, what));
}

namespace detail {

// An exact int that fits a long long, read from its value (no call into
// caller code); false for anything else.
inline bool exact_int(PyObject* o, long long& out) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0;
}

// operator.index(v) as a long long; `false` when v has no __index__ (its
// TypeError cleared), OverflowError signalled through `overflow`.
inline bool integer_of(PyObject* v, long long& out, bool& overflow) {
    overflow = false;
    PyObject* i = PyNumber_Index(v);
    if (i == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    py::object held = py::reinterpret_steal<py::object>(i);
    int of = 0;
    out = PyLong_AsLongLongAndOverflow(i, &of);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    overflow = of != 0;
    return true;
}

// obj == value under the interpreter's equality.
inline bool equals(py::handle obj, long value) {
    py::object v = py::reinterpret_steal<py::object>(PyLong_FromLong(value));
    if (!v) throw py::error_already_set();
    const int r = PyObject_RichCompareBool(obj.ptr(), v.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The index and action of `pair`, from the two objects read from it: each
// through __index__ (or, with actions_by_equality, the action by equality).
// A fault raises through Wording, naming the pair and the value at fault.
template <typename Wording>
LadderRead read_values(py::handle term, py::handle pair, PyObject* index_obj, PyObject* action_obj) {
    LadderRead out{0, 0};
    bool overflow = false;
    if (!integer_of(index_obj, out.index, overflow)) {
        Wording::raise(TermFault::IndexType, term, pair, index_obj);
    }
    if (overflow) Wording::raise(TermFault::IndexOverflow, term, pair, index_obj);
    if constexpr (Wording::actions_by_equality) {
        const py::handle action(action_obj);
        out.action = equals(action, 1) ? 1 : equals(action, 0) ? 0 : -1;
        if (out.action < 0) Wording::raise(TermFault::ActionValue, term, pair, action_obj);
        return out;
    }
    long long action = 0;
    if (!integer_of(action_obj, action, overflow)) {
        Wording::raise(TermFault::ActionType, term, pair, action_obj);
    }
    if (overflow || (action != 0 && action != 1)) {
        Wording::raise(TermFault::ActionValue, term, pair, action_obj);
    }
    out.action = static_cast<int>(action);
    return out;
}

template <typename Wording>
LadderRead read_general(py::handle term, py::handle pair) {
    PyObject* p = pair.ptr();
    // A str is a sequence, but never a pair: its characters are no integers.
    if (!PySequence_Check(p) || PyUnicode_Check(p) || PyBytes_Check(p)) {
        Wording::raise(TermFault::PairNotSequence, term, pair);
    }
    const Py_ssize_t n = PySequence_Size(p);
    if (n < 0) throw py::error_already_set();
    if (n != 2) Wording::raise(TermFault::PairLength, term, pair);
    PyObject* first = PySequence_GetItem(p, 0);
    if (first == nullptr) throw py::error_already_set();
    const Ref index_obj(first);
    PyObject* second = PySequence_GetItem(p, 1);
    if (second == nullptr) throw py::error_already_set();
    const Ref action_obj(second);
    return read_values<Wording>(term, pair, index_obj.get(), action_obj.get());
}

}  // namespace detail

// Reads one pair of `term`. The usual pair, an exact tuple of two exact ints
// with action 0 or 1, is read in place; anything else goes through the
// sequence and __index__ protocols, and a fault raises through Wording.
template <typename Wording = StandardWording>
inline LadderRead read_ladder(py::handle term, py::handle pair) {
    PyObject* p = pair.ptr();
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2) {
        long long index = 0;
        long long action = 0;
        if (detail::exact_int(PyTuple_GET_ITEM(p, 0), index) &&
            detail::exact_int(PyTuple_GET_ITEM(p, 1), action) && (action == 0 || action == 1)) {
            return {index, static_cast<int>(action)};
        }
    }
    return detail::read_general<Wording>(term, pair);
}

// Reads one operator of `term` as its leading pair: a sequence whose first
// item is the index and whose second is the action. A tuple (or a subclass)
// is read as it stands; any other object is first made a tuple by the
// sequence conversion, so a list, a str or any iterable is read by its first
// two items; items after the second are ignored. Fewer than two items raise
// PairLength, an object that cannot be iterated PairNotSequence.
template <typename Wording = StandardWording>
LadderRead read_leading_pair(py::handle term, py::handle item) {
    PyObject* p = item.ptr();
    Ref items;
    if (PyTuple_Check(p)) {
        items = Ref::borrow(p);
    } else {
        if (!iterable(p)) Wording::raise(TermFault::PairNotSequence, term, item);
        items = Ref(checked(PySequence_Tuple(p)));
    }
    PyObject* t = items.get();
    if (PyTuple_GET_SIZE(t) < 2) Wording::raise(TermFault::PairLength, term, item);
    // Both borrowed from the tuple held above, which nothing can change.
    return detail::read_values<Wording>(term, item, PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1));
}

// Calls f(ladder, pair) for every pair of `term`, left to right. Exact tuples
// are walked in place; any other iterable through its iterator.
template <typename Wording = StandardWording, typename F>
void for_each_ladder(py::handle term, F&& f) {
    PyObject* t = term.ptr();
    if (PyTuple_CheckExact(t)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(t);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle pair(PyTuple_GET_ITEM(t, i));
            f(read_ladder<Wording>(term, pair), pair);
        }
        return;
    }
    if (!iterable(t)) Wording::raise(TermFault::TermNotSequence, term, term);
    PyObject* it = PyObject_GetIter(t);
    if (it == nullptr) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* next = PyIter_Next(it)) {
        py::object pair = py::reinterpret_steal<py::object>(next);
        f(read_ladder<Wording>(term, pair), py::handle(pair));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// `index, action = pair` for a pair of `term`: the two objects as they are,
// for callers that compare them rather than read them as integers. A pair
// that cannot be unpacked into two values raises through Wording.
template <typename Wording = StandardWording>
std::pair<py::object, py::object> unpack_ladder(py::handle term, py::handle pair) {
    PyObject* p = pair.ptr();
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 1))};
    }
    if (!iterable(p)) Wording::raise(TermFault::PairNotSequence, term, pair);
    PyObject* t = PySequence_Tuple(p);
    if (t == nullptr) throw py::error_already_set();
    py::tuple items = py::reinterpret_steal<py::tuple>(t);
    if (items.size() != 2) Wording::raise(TermFault::PairLength, term, pair);
    return {items[0], items[1]};
}

// ---- writing a term ----------------------------------------------------------------

// The pair (index, action) as Python ints.
inline py::tuple ladder_tuple(long long index, int action) { return py::make_tuple(index, action); }

// A core term as the tuple of its (index, action) pairs, the form every
// reader above takes back.
inline py::tuple term_tuple(const core::Term& t) {
    py::tuple out(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) out[k] = ladder_tuple(t[k].index, t[k].action);
    return out;
}

// ---- reading a dict whose reading can change it ---------------------------------
//
// Reading a term or coefficient can run the caller's code (__index__,
// __complex__, __float__, ...), and that code may change or empty the dict
// being read. Every reader below reads the dict as it was when the call began,
// and holds each key and value it reads, so nothing is freed under it.

// Whether reading `key` as a term runs no caller code: an exact tuple of exact
// (int, int) tuples.
inline bool plain_term(PyObject* key) {
    if (!PyTuple_CheckExact(key)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(key);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyTuple_GET_ITEM(key, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 ||
            !PyLong_CheckExact(PyTuple_GET_ITEM(pair, 0)) || !PyLong_CheckExact(PyTuple_GET_ITEM(pair, 1))) {
            return false;
        }
    }
    return true;
}

// Whether reading `value` as a number runs no caller code.
inline bool plain_number(PyObject* value) {
    return PyFloat_CheckExact(value) || PyComplex_CheckExact(value) || PyLong_CheckExact(value);
}

namespace detail {

// The items of a dict from position `pos` on, each key and value held.
class HeldItems {
public:
    HeldItems(PyObject* dict, Py_ssize_t pos) {
        refs_.reserve(2 * static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            refs_.push_back(Ref::borrow(key));
            refs_.push_back(Ref::borrow(value));
        }
    }

    // Calls f(key, value) for each item, letting go of it once f is done
    // (while it is still in cache rather than in a second pass).
    template <typename F>
    void drain(F&& f) {
        for (std::size_t i = 0; i < refs_.size(); i += 2) {
            f(py::handle(refs_[i].get()), py::handle(refs_[i + 1].get()));
            refs_[i] = Ref();
            refs_[i + 1] = Ref();
        }
    }

private:
    std::vector<Ref> refs_;  // key, value, key, value, ...
};

}  // namespace detail

// Calls f(key, value) for every item of `dict` (a dict or a subclass), in
// order, as the items were when the call began. While every item is
// plain(key, value) -- read without running caller code, so the dict cannot
// change -- the dict is walked in place; from the first other item on, the
// items left are held first and walked from there. (The usual operator costs
// no copy.) f gets its key and value held either way.
template <typename Plain, typename F>
void for_each_held_item(py::handle dict, Plain&& plain, F&& f) {
    PyObject* d = dict.ptr();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(d, &pos, &key, &value)) {
        const Ref held_key = Ref::borrow(key);
        const Ref held_value = Ref::borrow(value);
        if (!plain(key, value)) {
            detail::HeldItems rest(d, pos);
            f(py::handle(key), py::handle(value));
            rest.drain(f);
            return;
        }
        f(py::handle(key), py::handle(value));
    }
}

// for_each_held_item over an operator dict: f(term, coefficient).
template <typename F>
void for_each_term(py::handle op, F&& f) {
    for_each_held_item(
        op, [](PyObject* key, PyObject* value) { return plain_term(key) && plain_number(value); },
        std::forward<F>(f));
}

// OpenFermion's wording, for the reference backend: every fault a ValueError
// naming the factor as the library does.
struct OpenFermionWording {
    static constexpr bool actions_by_equality = false;
    [[noreturn]] static void raise(TermFault fault, py::handle /*term*/, py::handle pair,
                                   py::handle /*value*/ = py::handle()) {
        const std::string factor = detail::repr_text(pair);
        switch (fault) {
            case TermFault::TermNotSequence:
            case TermFault::PairNotSequence:
            case TermFault::PairLength:
                bind::raise(PyExc_ValueError, "Invalid factor " + factor + ".");
            case TermFault::IndexType:
            case TermFault::IndexOverflow:
                bind::raise(PyExc_ValueError,
                            "Invalid index in factor " + factor +
                                ". The index should be a non-negative integer.");
            case TermFault::ActionType:
            case TermFault::ActionValue:
                bind::raise(PyExc_ValueError, "Invalid action in factor " + factor +
                                                  ". Valid actions are: (1, 0)");
        }
        bind::raise(PyExc_SystemError, "unknown term fault");
    }
};

}  // namespace tesvar::bind

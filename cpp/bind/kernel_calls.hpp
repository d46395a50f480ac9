// The operator kernel's three calls over Python objects: one term normal-
// ordered, and the product or commutator of two operator dictionaries, each
// returning a new dictionary {term tuple: complex}. The kernel module _velmar
// binds them reading signed indices; the CPU backend runs the same code in
// place of the kernel's functions, refusing negative indices, so that both
// read a term, and build a result, alike.
#pragma once

#include <algorithm>
#include <complex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ladder_strings.hpp"
#include "py_ref.hpp"
#include "tesvar/core/velmar/velmar.hpp"
#include "tesvar_bind.hpp"

namespace tesvar::bind::kernel {

namespace v = core::velmar;

// The two reads below run once per term of every operand: kept inline in the
// term's read (each as a call of its own adds about ten instructions a term).

// A key as a tuple: a tuple as it is, any other sequence through the
// sequence conversion; anything that cannot be iterated is no term.
[[gnu::always_inline]] inline Ref as_tuple(PyObject* obj) {
    if (PyTuple_Check(obj)) return Ref::borrow(obj);
    if (!iterable(obj)) StandardWording::raise(TermFault::TermNotSequence, obj, obj);
    return Ref(checked(PySequence_Tuple(obj)));
}

// A coefficient: any number a complex double holds. A str, None or list
// raises KernelTypeError, an int beyond the double range KernelOverflowError.
[[gnu::always_inline]] inline v::Complex to_coef(PyObject* p) {
    if (PyComplex_CheckExact(p)) return {PyComplex_RealAsDouble(p), PyComplex_ImagAsDouble(p)};
    if (PyFloat_CheckExact(p)) return {PyFloat_AS_DOUBLE(p), 0.0};
    const Py_complex c = PyComplex_AsCComplex(p);
    if (c.real == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise_shared("KernelOverflowError", "coefficient is too large to convert to a complex double");
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_shared("KernelTypeError",
                         std::string("coefficient must be a number, not ") + Py_TYPE(p)->tp_name);
        }
        throw py::error_already_set();
    }
    return {c.real, c.imag};
}

inline py::dict acc_to_dict(const v::OrderedAcc& acc) {
    TermDictWriter out(acc.live_count());
    for (const v::AccEntry& e : acc.entries()) {
        if (!v::is_tombstone(e)) out.add(e.key, e.coef);
    }
    return std::move(out).take();
}

// The canonical normal form of one term (a tuple or a subclass), coefficient 1.
template <IndexRange R>
py::dict normal_order(PyObject* term) {
    const v::LadderString s = pack_term<R>(term);
    // One string gives a few terms: the smallest index, grown if need be.
    v::OrderedAcc acc(8);
    v::normal_order_string(s, acc, v::Complex(1.0, 0.0));
    return acc_to_dict(acc);
}

// Strong references to every key and value, taken before any conversion runs:
// conversion hooks of the caller's objects may change either dictionary.
inline std::vector<std::pair<Ref, Ref>> snapshot(PyObject* d) {
    std::vector<std::pair<Ref, Ref>> out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* val = nullptr;
    while (PyDict_Next(d, &pos, &k, &val)) out.emplace_back(Ref::borrow(k), Ref::borrow(val));
    return out;
}

struct ReadTerm {
    v::Complex c;
    v::PreparedTerm s;
};

// One term: the key made a tuple, the coefficient, then the key's operators,
// each raising for what it cannot take.
template <IndexRange R>
ReadTerm read_term(const Ref& key, const Ref& value) {
    const Ref term = as_tuple(key.get());
    const v::Complex c = to_coef(value.get());
    return {c, v::prepare(pack_term<R>(term.get()))};
}

// The walk of a·b (or [a, b]) over two dictionaries (or subclasses, read in
// storage order): a's terms outer, b's inner; a pair whose coefficient
// product is negligible is skipped. a's first term is read first, then every
// term of b, then a's other terms as the walk meets them: each term is read
// before any product it takes part in, whatever its coefficient and whatever
// the other operand holds, in the order the reference backend checks them.
// (Held all at once, a large operator's read terms would cost a fresh
// allocation on every call.)
template <IndexRange R>
py::dict product(PyObject* a, PyObject* b, bool commutator) {
    const auto a_items = snapshot(a);
    const auto b_items = snapshot(b);
    std::optional<ReadTerm> first;
    if (!a_items.empty()) first = read_term<R>(a_items.front().first, a_items.front().second);
    std::vector<ReadTerm> bt;
    bt.reserve(b_items.size());
    for (const auto& [key, value] : b_items) bt.push_back(read_term<R>(key, value));
    // Room for at least one entry per term of a: the index then rarely grows.
    v::OrderedAcc acc(std::max<std::size_t>(256, a_items.size()));
    // Cancelled entries stay in place, so a commutator with a few terms
    // usually appends more entries than a has terms: room for two per term
    // spares the copy of a grown buffer (only the part used is ever touched).
    acc.reserve_entries(a_items.size() * std::min<std::size_t>(bt.size(), 2));
    v::NormalOrderStack& stack = v::thread_stack();
    core::Interrupt interrupt = python_interrupt();
    for (std::size_t i = 0; i < a_items.size(); ++i) {
        interrupt.tick();
        const ReadTerm left = i == 0 ? *first : read_term<R>(a_items[i].first, a_items[i].second);
        for (const ReadTerm& right : bt) {
            const v::Complex c = v::pair_product(left.c, right.c);
            if (v::skip_pair(c)) continue;
            v::emit_prepared_pair(left.s, right.s, c, commutator, acc, stack);
        }
    }
    return acc_to_dict(acc);
}

}  // namespace tesvar::bind::kernel

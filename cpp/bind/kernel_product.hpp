// The kernel's product of two operator dictionaries, a·b or [a, b]: the
// kernel module's fast_mul and fast_comm, and the CPU backend's call of the
// same arithmetic. The backend hands operands with an infinite or NaN
// coefficient to the reference backend; it learns of them from this reading,
// which reads every value anyway, rather than from a second pass.
//
// A value counts as infinite or NaN when it is an exact float or complex with
// such a part (other numbers keep the paths they always took). The backend's
// product (ReportNonFinite) throws NonFiniteValue whenever its operands, as
// the call found them, hold such a value: before any arithmetic runs on it,
// before any of the caller's code runs (__index__, __complex__, ...) and
// instead of any refusal of a term or of the walk. The kernel module's product
// computes with such values.
#pragma once

#include "ladder_strings.hpp"
#include "py_ref.hpp"
#include "tesvar_bind.hpp"
#include "tesvar/core/velmar/velmar.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tesvar::bind {

// Thrown by the backend's readers of operator values on an infinite or NaN
// coefficient; caught by the backend, never seen by Python.
struct NonFiniteValue {};

inline bool finite(core::velmar::Complex c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }

// The accumulator's live entries as a new dictionary {term tuple: complex}.
inline py::dict acc_to_dict(const core::velmar::OrderedAcc& acc) {
    TermDictWriter out(acc.live_count());
    for (const core::velmar::AccEntry& e : acc.entries()) {
        if (!core::velmar::is_tombstone(e)) out.add(e.key, e.coef);
    }
    return out.result();
}

namespace kernel_detail {

namespace v = core::velmar;

using Items = std::vector<std::pair<Ref, Ref>>;

// Strong references to every key and value, taken before any conversion runs:
// conversion hooks of the caller's objects may change either dictionary.
inline Items snapshot(PyObject* d) {
    Items out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* val = nullptr;
    while (PyDict_Next(d, &pos, &k, &val)) out.emplace_back(Ref::borrow(k), Ref::borrow(val));
    return out;
}

// An exact complex or float, read in place (no caller code, no error).
inline bool exact_coef(PyObject* p, v::Complex& c) {
    if (PyComplex_CheckExact(p)) {
        c = {PyComplex_RealAsDouble(p), PyComplex_ImagAsDouble(p)};
        return true;
    }
    if (PyFloat_CheckExact(p)) {
        c = {PyFloat_AS_DOUBLE(p), 0.0};
        return true;
    }
    return false;
}

// A coefficient: any number a complex double holds (TypeError for a str, None
// or list, OverflowError for an int beyond the double range).
inline v::Complex to_coef(PyObject* p) {
    v::Complex exact;
    if (exact_coef(p, exact)) return exact;
    const Py_complex c = PyComplex_AsCComplex(p);
    if (c.real == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            raise(PyExc_OverflowError, "coefficient is too large to convert to a complex double");
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("coefficient must be a number, not ") + Py_TYPE(p)->tp_name);
        }
        throw py::error_already_set();
    }
    return {c.real, c.imag};
}

// Whether a value of `items` is an exact float or complex with an infinite or NaN part.
inline bool any_non_finite(const Items& items) {
    v::Complex c;
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& kv) { return exact_coef(kv.second.get(), c) && !finite(c); });
}

// What the backend's product knows of its operands' values. The kernel
// module's (Report false) knows nothing and never throws.
template <bool Report>
class ValueWatch {
public:
    ValueWatch(const Items& a, const Items& b) : a_(a), b_(b) {}

    // A value read in place.
    void saw(v::Complex c) {
        if constexpr (Report) finite_ = finite_ && finite(c);
    }
    // Before arithmetic on what was read.
    void check() const {
        if constexpr (Report) {
            if (!finite_) throw NonFiniteValue{};
        }
    }
    // Before the caller's code may run or a refusal is raised, while values
    // are still unread: the operands as the call found them, looked over
    // whole (once; operands that need it are rare).
    void look_over() {
        if constexpr (Report) {
            if (looked_) return;
            looked_ = true;
            if (any_non_finite(a_) || any_non_finite(b_)) throw NonFiniteValue{};
        }
    }

private:
    const Items& a_;
    const Items& b_;
    bool finite_ = true;
    bool looked_ = false;
};

struct ReadTerm {
    v::Complex c;
    v::PreparedTerm s;
};

// A key as a tuple: a tuple as it is, any other sequence through the
// sequence conversion; anything that cannot be iterated is no term.
inline Ref as_tuple(PyObject* obj) {
    if (PyTuple_Check(obj)) return Ref::borrow(obj);
    if (!iterable(obj)) StandardWording::raise(TermFault::TermNotSequence, obj, obj);
    return Ref(checked(PySequence_Tuple(obj)));
}

// One term: the key made a tuple, the coefficient, then the key's operators,
// each raising for what it cannot take. The backend reads the usual term (an
// exact tuple of usual pairs, an exact complex or float) in place and looks
// the operands over before any other.
template <bool Report>
ReadTerm read_term(const Ref& key, const Ref& value, ValueWatch<Report>& watch) {
    if constexpr (Report) {
        v::Complex c;
        v::LadderString s;
        if (exact_coef(value.get(), c) && pack_plain(key.get(), s)) {
            watch.saw(c);
            return {c, v::prepare(s)};
        }
        watch.look_over();
    }
    const Ref term = as_tuple(key.get());
    const v::Complex c = to_coef(value.get());
    return {c, v::prepare(pack_term(term.get()))};
}

}  // namespace kernel_detail

namespace kernel_detail {

// The walk of a·b (or [a, b]): a's terms outer, b's inner; a pair whose
// coefficient product is negligible is skipped. a's first term is read first,
// then every term of b, then a's other terms as the walk meets them: each term
// is read before any product it takes part in, whatever its coefficient and
// whatever the other operand holds, in the order the reference backend checks
// them. (Held all at once, a large operator's read terms would cost a fresh
// allocation on every call.)
template <bool Report>
py::dict walk(const Items& a_items, const Items& b_items, bool commutator, ValueWatch<Report>& watch) {
    std::optional<ReadTerm> first;
    if (!a_items.empty()) first = read_term(a_items.front().first, a_items.front().second, watch);
    std::vector<ReadTerm> bt;
    bt.reserve(b_items.size());
    for (const auto& [key, value] : b_items) bt.push_back(read_term(key, value, watch));
    watch.check();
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
        const ReadTerm left = i == 0 ? *first : read_term(a_items[i].first, a_items[i].second, watch);
        watch.check();
        for (const ReadTerm& right : bt) {
            const v::Complex c = v::pair_product(left.c, right.c);
            if (v::skip_pair(c)) continue;
            v::emit_prepared_pair(left.s, right.s, c, commutator, acc, stack);
        }
    }
    return acc_to_dict(acc);
}

}  // namespace kernel_detail

// a·b, or [a, b] when `commutator`, as a new dictionary. With ReportNonFinite,
// throws NonFiniteValue as the top of this file says.
template <bool ReportNonFinite>
py::dict kernel_product(const py::dict& a, const py::dict& b, bool commutator) {
    using namespace kernel_detail;
    const Items a_items = snapshot(a.ptr());
    const Items b_items = snapshot(b.ptr());
    ValueWatch<ReportNonFinite> watch(a_items, b_items);
    if constexpr (!ReportNonFinite) {
        return walk(a_items, b_items, commutator, watch);
    } else {
        try {
            return walk(a_items, b_items, commutator, watch);
        } catch (const py::error_already_set&) {
            throw;  // a term refused after the look-over, or an interrupt, passed on as it came
        } catch (const std::exception&) {
            watch.look_over();  // a product too long for the kernel, or no memory
            throw;
        }
    }
}

}  // namespace tesvar::bind

// _velmar: the native operator kernel. Converts the caller's term tuples and
// coefficient dictionaries into packed strings, runs the kernel core on them
// and returns the accumulator as a new dictionary {term tuple: complex}.
#include <algorithm>
#include <complex>
#include <optional>
#include <utility>
#include <stdexcept>
#include <vector>

#include "tesvar/core/velmar/velmar.hpp"
#include "tesvar_bind.hpp"
#include "ladder_strings.hpp"
#include "py_ref.hpp"

namespace py = pybind11;
namespace v = tesvar::core::velmar;
namespace tb = tesvar::bind;

namespace {

// The per-term paths hold their references in Ref (py_ref.hpp says why).
using tb::Ref;

// A key as a tuple: a tuple as it is, any other sequence through the
// sequence conversion; anything that cannot be iterated is no term.
Ref as_tuple(PyObject* obj) {
    if (PyTuple_Check(obj)) return Ref::borrow(obj);
    if (!tb::iterable(obj)) tb::StandardWording::raise(tb::TermFault::TermNotSequence, obj, obj);
    return Ref(tb::checked(PySequence_Tuple(obj)));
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

py::dict acc_to_dict(const v::OrderedAcc& acc) {
    tb::TermDictWriter out(acc.live_count());
    for (const v::AccEntry& e : acc.entries()) {
        if (!v::is_tombstone(e)) out.add(e.key, e.coef);
    }
    return std::move(out).take();
}

py::dict fast_normal_order(py::tuple term) {
    const v::LadderString s = tb::pack_term(term.ptr());
    // One string gives a few terms: the smallest index, grown if need be.
    v::OrderedAcc acc(8);
    v::normal_order_string(s, acc, v::Complex(1.0, 0.0));
    return acc_to_dict(acc);
}

// Strong references to every key and value, taken before any conversion runs:
// conversion hooks of the caller's objects may change either dictionary.
std::vector<std::pair<Ref, Ref>> snapshot(PyObject* d) {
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
ReadTerm read_term(const Ref& key, const Ref& value) {
    const Ref term = as_tuple(key.get());
    const v::Complex c = to_coef(value.get());
    return {c, v::prepare(tb::pack_term(term.get()))};
}

// The walk of a·b (or [a, b]): a's terms outer, b's inner; a pair whose
// coefficient product is negligible is skipped. a's first term is read first,
// then every term of b, then a's other terms as the walk meets them: each term
// is read before any product it takes part in, whatever its coefficient and
// whatever the other operand holds, in the order the reference backend checks
// them. (Held all at once, a large operator's read terms would cost a fresh
// allocation on every call.)
py::dict product(const py::dict& a, const py::dict& b, bool commutator) {
    const auto a_items = snapshot(a.ptr());
    const auto b_items = snapshot(b.ptr());
    std::optional<ReadTerm> first;
    if (!a_items.empty()) first = read_term(a_items.front().first, a_items.front().second);
    std::vector<ReadTerm> bt;
    bt.reserve(b_items.size());
    for (const auto& [key, value] : b_items) bt.push_back(read_term(key, value));
    // Room for at least one entry per term of a: the index then rarely grows.
    v::OrderedAcc acc(std::max<std::size_t>(256, a_items.size()));
    // Cancelled entries stay in place, so a commutator with a few terms
    // usually appends more entries than a has terms: room for two per term
    // spares the copy of a grown buffer (only the part used is ever touched).
    acc.reserve_entries(a_items.size() * std::min<std::size_t>(bt.size(), 2));
    v::NormalOrderStack& stack = v::thread_stack();
    tesvar::core::Interrupt interrupt = tesvar::bind::python_interrupt();
    for (std::size_t i = 0; i < a_items.size(); ++i) {
        interrupt.tick();
        const ReadTerm left = i == 0 ? *first : read_term(a_items[i].first, a_items[i].second);
        for (const ReadTerm& right : bt) {
            const v::Complex c = v::pair_product(left.c, right.c);
            if (v::skip_pair(c)) continue;
            v::emit_prepared_pair(left.s, right.s, c, commutator, acc, stack);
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

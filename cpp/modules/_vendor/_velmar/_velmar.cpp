// _velmar: the native operator kernel. Converts the caller's term tuples and
// coefficient dictionaries into packed strings, runs the kernel core on them
// and returns the accumulator as a new dictionary {term tuple: complex}.
#include <algorithm>
#include <complex>
#include <utility>
#include <stdexcept>
#include <vector>

#include "tesvar/core/velmar/velmar.hpp"
#include "tesvar_bind.hpp"
#include "ladder_strings.hpp"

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
            PyErr_SetString(PyExc_OverflowError, "coefficient is too large to convert to a complex double");
            throw py::error_already_set();
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error(std::string("coefficient must be a number, not ") + Py_TYPE(p)->tp_name);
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
    return out.result();
}

py::dict fast_normal_order(py::tuple term) {
    const v::LadderString s = tb::pack_term(term.ptr());
    v::OrderedAcc acc(64);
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

// Every term of an operator, in its order: the key made a tuple, the
// coefficient, then the key's operators. Each raises for what it cannot take,
// so a malformed term is refused whatever its coefficient and whatever the
// other operand holds.
std::vector<ReadTerm> read_terms(const std::vector<std::pair<Ref, Ref>>& items) {
    std::vector<ReadTerm> out;
    out.reserve(items.size());
    for (const auto& [key, value] : items) {
        const Ref term = as_tuple(key.get());
        const v::Complex c = to_coef(value.get());
        out.push_back({c, v::prepare(tb::pack_term(term.get()))});
    }
    return out;
}

// The walk of a·b (or [a, b]): both operators are read first, then a's terms
// outer, b's inner; a pair whose coefficient product is negligible is skipped.
py::dict product(const py::dict& a, const py::dict& b, bool commutator) {
    const auto a_items = snapshot(a.ptr());
    const auto b_items = snapshot(b.ptr());
    const std::vector<ReadTerm> at = read_terms(a_items);
    const std::vector<ReadTerm> bt = read_terms(b_items);
    // Room for at least one entry per term of a: the index then rarely grows.
    v::OrderedAcc acc(std::max<std::size_t>(256, at.size()));
    // Cancelled entries stay in place, so a commutator with a few terms
    // usually appends more entries than a has terms: room for two per term
    // spares the copy of a grown buffer (only the part used is ever touched).
    acc.reserve_entries(at.size() * std::min<std::size_t>(bt.size(), 2));
    v::NormalOrderStack& stack = v::thread_stack();
    tesvar::core::Interrupt interrupt = tesvar::bind::python_interrupt();
    for (const ReadTerm& left : at) {
        interrupt.tick();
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

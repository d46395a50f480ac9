// Conversions to and from OpenFermion, the algebra operations, body-rank
// truncation and the Hartree-Fock sum.
#include "module.hpp"
#include "term_reader.hpp"

#include <cmath>
#include <string>

#include "tesvar/core/series/pyarith.hpp"
#include "tesvar/core/series/series.hpp"

namespace tesvar::modules::heskin {

namespace ts = core::series;

namespace {

Complex native(py::handle c) {
    return {PyComplex_RealAsDouble(c.ptr()), PyComplex_ImagAsDouble(c.ptr())};
}

py::object openfermion(const char* name) {
    return py::module_::import("openfermion").attr(name);
}

}  // namespace

// ---- walking helpers --------------------------------------------------------

bool magnitude_above(py::handle v, double tol) {
    if (PyComplex_CheckExact(v.ptr())) return ts::survives_cut(native(v), tol);
    if (PyFloat_CheckExact(v.ptr())) return std::fabs(PyFloat_AS_DOUBLE(v.ptr())) > tol;
    py::object mag = py::reinterpret_steal<py::object>(PyNumber_Absolute(v.ptr()));
    if (!mag) throw py::error_already_set();
    py::float_ bound(tol);
    const int r = PyObject_RichCompareBool(mag.ptr(), bound.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::dict cut(py::handle d, double tol) {
    py::dict out;
    for_each_item(d, [&](py::handle k, py::handle v) {
        if (magnitude_above(v, tol)) out[k] = v;
    });
    return out;
}

py::object as_complex(py::handle v) {
    if (PyComplex_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    py::object type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyComplex_Type));
    return type(v);
}

// ---- conversions ------------------------------------------------------------

// A factor with a third value is no (index, action) pair; the library's own
// checks miss it where terms are stored directly, and the product would then
// drop or misread it. Refused in the library's words; every other fault of a
// term is left to the library.
void refuse_long_factors(py::handle key) {
    if (!PyTuple_Check(key.ptr())) return;
    for (py::handle factor : py::reinterpret_borrow<py::tuple>(key)) {
        if (PyTuple_Check(factor.ptr()) && PyTuple_GET_SIZE(factor.ptr()) > 2)
            bind::OpenFermionWording::raise(bind::TermFault::PairLength, key, factor);
    }
}

py::object to_of(py::handle op) {
    py::object fo = openfermion("FermionOperator")();
    py::dict terms;
    for_each_item(op, [&](py::handle k, py::handle v) {
        refuse_long_factors(k);
        terms[k] = as_complex(v);
    });
    fo.attr("terms") = terms;
    return fo;
}

py::dict from_of(py::handle fo, double tol) {
    py::dict out;
    for_each_item(fo.attr("terms"), [&](py::handle k, py::handle v) {
        // Judged on the stored coefficient, converted only when kept.
        if (magnitude_above(v, tol)) out[k] = as_complex(v);
    });
    return out;
}

// ---- algebra ----------------------------------------------------------------

py::dict normal_order(py::handle, py::handle a) {
    py::object normal_ordered = openfermion("normal_ordered");
    py::object fa = to_of(a);
    return from_of(normal_ordered(fa), ts::kAlgebraCut);
}

py::dict multiply(py::handle, py::handle a, py::handle b) {
    py::object normal_ordered = openfermion("normal_ordered");
    py::object fa = to_of(a);
    py::object fb = to_of(b);
    py::object prod = py::reinterpret_steal<py::object>(PyNumber_Multiply(fa.ptr(), fb.ptr()));
    if (!prod) throw py::error_already_set();
    return from_of(normal_ordered(prod), ts::kAlgebraCut);
}

py::dict commutator(py::handle, py::handle a, py::handle b) {
    py::object normal_ordered = openfermion("normal_ordered");
    py::object of_commutator = py::module_::import("openfermion.utils").attr("commutator");
    py::object fa = to_of(a);
    py::object fb = to_of(b);
    return from_of(normal_ordered(of_commutator(fa, fb)), ts::kAlgebraCut);
}

py::object truncate_body(py::handle, py::handle op, py::handle max_body) {
    if (max_body.is_none()) return py::reinterpret_borrow<py::object>(op);
    const long long limit = clamp_ll(take_int(max_body, "max_body"));
    py::dict out;
    for_each_item(op, [&](py::handle k, py::handle v) {
        const Py_ssize_t len = PyObject_Size(k.ptr());
        if (len < 0) throw py::error_already_set();
        if (ts::keeps_length(static_cast<std::size_t>(len), limit)) out[k] = v;
    });
    return out;
}

// ---- Hartree-Fock value -----------------------------------------------------

namespace {

// Parses a term of (int, int) tuples; false when some pair is anything else,
// which leaves the term to the general path.
bool parse_plain(py::handle term, core::Term& out) {
    const Py_ssize_t n = PyTuple_GET_SIZE(term.ptr());
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyTuple_GET_ITEM(term.ptr(), i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
        PyObject* idx = PyTuple_GET_ITEM(pair, 0);
        PyObject* act = PyTuple_GET_ITEM(pair, 1);
        if (!PyLong_CheckExact(idx) || !PyLong_CheckExact(act)) return false;
        int o1 = 0;
        int o2 = 0;
        const long long index = PyLong_AsLongLongAndOverflow(idx, &o1);
        const long long action = PyLong_AsLongLongAndOverflow(act, &o2);
        if (o1 != 0 || o2 != 0) return false;
        out.push_back({index, action == 1 ? 1 : (action == 0 ? 0 : 2)});
    }
    return true;
}

bool contains(py::handle occ, py::handle index) {
    const int r = PySet_Contains(occ.ptr(), index.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Any pair that unpacks into (index, action), compared with ==, as the
// interpreter would.
bool diagonal_general(py::handle term, py::handle occ) {
    py::list creations;
    py::list annihilations;
    py::int_ one(1);
    py::int_ zero(0);
    for (py::handle pair : term) {
        auto [index, action] = bind::unpack_ladder(term, pair);
        if (action.equal(one)) {
            creations.append(index);
        } else if (action.equal(zero)) {
            annihilations.append(index);
        }
    }
    py::object sorted = py::module_::import("builtins").attr("sorted");
    if (!sorted(creations).equal(sorted(annihilations))) return false;
    for (py::handle index : creations) {
        if (!contains(occ, index)) return false;
    }
    return true;
}

bool diagonal_checked(py::handle term, py::handle occ, core::Term& scratch) {
    if (PyTuple_GET_SIZE(term.ptr()) == 0) return true;
    if (!parse_plain(term, scratch)) return diagonal_general(term, occ);
    if (!core::number_diagonal(scratch)) return false;
    for (std::size_t i = 0; i < scratch.size(); ++i) {
        if (scratch[i].action != 1) continue;
        PyObject* pair = PyTuple_GET_ITEM(term.ptr(), static_cast<Py_ssize_t>(i));
        if (!contains(occ, PyTuple_GET_ITEM(pair, 0))) return false;
    }
    return true;
}

}  // namespace

bool diagonal_on(py::handle term, py::handle occ) {
    bind::exact_tuple(term, "term");
    bind::exact_set(occ, "occ");
    core::Term scratch;
    return diagonal_checked(term, occ, scratch);
}

namespace {

// OpenFermion's accumulation deletes any coefficient whose magnitude falls
// below this (its EQ_TOLERANCE).
constexpr double kLibraryDropBelow = 1e-8;

// True when every key of h is a tuple of plain (index >= 0, action 0 or 1)
// pairs already in canonical normal order. normal_ordered then hands each
// term back unchanged, in h's order, so the normal form can be read off h.
bool already_canonical(py::handle h, core::Term& scratch) {
    if (!PyDict_CheckExact(h.ptr())) return false;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(h.ptr(), &pos, &key, &value)) {
        if (!PyTuple_CheckExact(key) || !parse_plain(key, scratch)) return false;
        for (const core::Ladder& l : scratch) {
            if (l.index < 0 || l.action > 1) return false;
        }
        if (!core::is_canonical(scratch)) return false;
    }
    return true;
}

}  // namespace

py::object hf_expectation(py::handle, py::handle h, py::handle occupied) {
    py::object occ = py::reinterpret_steal<py::object>(PySet_New(occupied.ptr()));
    if (!occ) throw py::error_already_set();
    py::object normal_ordered = openfermion("normal_ordered");
    Complex total(0.0, 0.0);
    core::Term scratch;
    auto add_if_diagonal = [&](py::handle term, const Complex& c) {
        bind::exact_tuple(term, "term");
        if (diagonal_checked(term, occ, scratch)) total = ts::py_add(total, c);
    };
    if (already_canonical(h, scratch)) {
        // The normal form is h itself less what the library's accumulation
        // and the 1e-12 cut drop; signed zeros aside, values are unchanged,
        // and those cannot alter a sum that starts at +0.
        for_each_item(h, [&](py::handle term, py::handle c) {
            const Complex v = bind::to_complex(as_complex(c));
            if (ts::py_abs(v) < kLibraryDropBelow) return;
            if (!ts::survives_cut(v, ts::kAlgebraCut)) return;
            add_if_diagonal(term, v);
        });
        return py::cast(total);
    }
    py::dict form = from_of(normal_ordered(to_of(h)), ts::kAlgebraCut);
    for_each_item(form, [&](py::handle term, py::handle c) { add_if_diagonal(term, native(c)); });
    return py::cast(total);
}

double gradient(py::handle self, py::handle h, py::handle generator, py::handle occupied) {
    py::object c = self.attr("commutator")(h, generator);
    py::object v = self.attr("hf_expectation")(c, occupied);
    return bind::to_float(v.attr("real"), "real");
}

}  // namespace tesvar::modules::heskin

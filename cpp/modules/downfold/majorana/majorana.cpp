// tesvar.downfold.majorana: fermionic operators as sums of Majorana monomials,
// and the projection of the core and virtual orbitals onto the Hartree-Fock
// reference that leaves the active-space operator.
//
// Masks cross the boundary as Python ints of any width; the core keeps them as
// word vectors. The conversion back to fermionic form uses OpenFermion's
// algebra; `_downfold_fermion` is the native path of the active-space
// projector, which converts back without OpenFermion.

#include <endian.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tesvar/core/majorana/majorana.hpp"
#include "arg_glue.hpp"
#include "term_reader.hpp"

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace mj = tesvar::core::majorana;
using tesvar::core::Ladder;
using tesvar::core::Term;
using Complex = std::complex<double>;

namespace {

using tb::unpack_pair;

// Magnitude cut used by majorana_to_fermion. The test there is a strict "greater than", so a
// coefficient of exactly 1e-12 is dropped.
constexpr double kCut = 1e-12;

// Precondition: a Python error is already set, as after a failed C API call. The exception takes
// over that pending error and carries it to the caller.
[[noreturn]] void raise_current() { throw py::error_already_set(); }

using tb::steal;

// ---------------------------------------------------------------------------
// Python ints and masks

// A mask from any number through its integer conversion. A negative value lies
// outside the form (a right shift never empties it), so it is refused.
mj::Mask mask_from_py(py::handle obj, const char* arg) {
    py::object v;
    if (PyLong_CheckExact(obj.ptr())) {
        v = py::reinterpret_borrow<py::object>(obj);
    } else {
        v = tb::number_to_int(obj, arg);
    }
    // Fast path for masks below 2**64. The call returns all ones both for the mask 2**64 - 1 and
    // on failure, so the pending error is what tells them apart. Negative and wider values both
    // fail here, hence the error is cleared and the sign is tested next.
    const unsigned long long low = PyLong_AsUnsignedLongLong(v.ptr());
    if (!(low == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return mj::Mask(low);
    PyErr_Clear();
    // The sign has to be settled before bit_length, which ignores it: -5 and 5 both report 3 bits,
    // and to_bytes would then fail with a less helpful OverflowError.
    const int negative = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) raise_current();
    if (negative) {
        tb::raise(PyExc_ValueError, std::string(arg) + " must be non-negative, not " + std::string(py::str(v)));
    }
    // The width is checked against the mode limit before it sizes any buffer. It is then rounded
    // up to whole words: 2**64 has 65 bits, and (65 + 63) / 64 gives 2 words.
    const auto bits = v.attr("bit_length")().cast<unsigned long long>();
    if (bits > mj::kModeLimit) tb::raise(PyExc_OverflowError, std::string(arg) + " is too wide");
    const std::size_t n_words = static_cast<std::size_t>((bits + 63) / 64);
    py::bytes raw = v.attr("to_bytes")(n_words * 8, "little");
    std::vector<std::uint64_t> words(n_words, 0);
    // The bytes are little-endian, so word 0 holds modes 0 to 63. le64toh then turns each word
    // into host order, which changes nothing on a little-endian machine.
    std::memcpy(words.data(), PyBytes_AS_STRING(raw.ptr()), n_words * 8);
    for (auto& w : words) w = le64toh(w);
    return mj::Mask::from_words(words.data(), words.size());
}

// Inverse of mask_from_py. A mask of one word becomes an int directly; a wider one is written out
// as little-endian bytes and read back with int.from_bytes, so the byte order must match on both
// sides.
py::object mask_to_py(const mj::Mask& m) {
    if (m.word_count() <= 1) return steal(PyLong_FromUnsignedLongLong(m.word(0)));
    std::vector<std::uint64_t> words(m.data(), m.data() + m.word_count());
    for (auto& w : words) w = htole64(w);
    const py::object raw = steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(words.data()),
                                                           static_cast<Py_ssize_t>(words.size() * 8)));
    return steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os",
                                     raw.ptr(), "little"));
}

// ---------------------------------------------------------------------------
// Ladder operators and terms

// An integer-valued number as a C++ integer: a non-number is a TypeError naming
// `arg`; a number with a fractional part is a ValueError.
long long integral(py::handle obj, const char* arg) {
    if (PyLong_CheckExact(obj.ptr())) {
        const long long v = PyLong_AsLongLong(obj.ptr());
        // -1 is a legitimate value as well as the failure signal, so it counts as an error only
        // when an exception is pending. An int beyond 64 bits ends here as an OverflowError.
        if (v == -1 && PyErr_Occurred()) raise_current();
        return v;
    }
    py::int_ v = tb::number_to_int(obj, arg);
    // The truncated integer is compared with the original object to detect a lost fraction: 2.0
    // becomes 2 and compares equal, while 2.7 becomes 2, differs and is refused.
    const int same = PyObject_RichCompareBool(v.ptr(), obj.ptr(), Py_EQ);
    if (same < 0) raise_current();
    if (!same) {
        tb::raise(PyExc_ValueError,
                  std::string(arg) + " must be an integer, not " + std::string(py::repr(obj)));
    }
    const long long out = PyLong_AsLongLong(v.ptr());
    if (out == -1 && PyErr_Occurred()) raise_current();
    return out;
}

// Spin-orbital p occupies modes 2p and 2p+1, so p must lie below half the mode limit for its
// second mode to fit in a mask. The sign is tested first, because the unsigned cast would turn a
// negative index into a huge one and report the wrong error.
std::int64_t spin_orbital(py::handle p) {
    const long long v = integral(p, "p");
    if (v < 0) tb::raise(PyExc_ValueError, "spin-orbital index must be non-negative, not " + std::to_string(v));
    if (static_cast<unsigned long long>(v) >= mj::kModeLimit / 2) {
        tb::raise(PyExc_OverflowError, "spin-orbital index " + std::to_string(v) + " is too large");
    }
    return v;
}

// Anything but a creator (1) or an annihilator (0) is refused, rather than
// being read as an annihilator.
int ladder_action(py::handle a) {
    const long long v = integral(a, "action");
    if (v != 0 && v != 1) tb::raise(PyExc_ValueError, "action must be 0 or 1, not " + std::string(py::repr(a)));
    return static_cast<int>(v);
}

// An exact float skips the general conversion, since it needs no number protocol. Ints, complex
// values and float subclasses go through to_complex.
Complex coefficient(py::handle c) {
    PyObject* o = c.ptr();
    if (PyFloat_CheckExact(o)) return {PyFloat_AS_DOUBLE(o), 0.0};
    return tb::to_complex(c);
}

// A read spin-orbital index within the modes a mask can hold.
std::int64_t spin_orbital_of(long long v, py::handle term, py::handle pair) {
    // Applies the same bounds as spin_orbital, but the index was already read as part of a term,
    // so a negative one is reported together with that term and pair.
    if (v < 0) {
        tb::ladder_fault(PyExc_ValueError, term, pair,
                         "spin-orbital index must be non-negative, not " + std::to_string(v));
    }
    if (static_cast<unsigned long long>(v) >= mj::kModeLimit / 2) {
        tb::raise(PyExc_OverflowError, "spin-orbital index " + std::to_string(v) + " is too large");
    }
    return v;
}

// Keeps the ladder operators in the order of the Python term, which matters because swapping two
// of them can change the sign. The reservation is only a speed gain for exact tuples; other
// iterables grow the vector as they are read.
Term term_from_py(py::handle term) {
    Term out;
    if (PyTuple_CheckExact(term.ptr())) out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(term.ptr())));
    tb::for_each_ladder(term, [&](tb::LadderRead l, py::handle pair) {
        out.push_back(Ladder{spin_orbital_of(l.index, term, pair), l.action});
    });
    return out;
}

// The entries of a FermionOp dictionary, coefficient first as the expansion
// reads them. With `finite`, an infinite or NaN coefficient is refused naming
// its term (the projection would otherwise lose it or spread it silently).
mj::FermionTerms terms_from_py(const py::dict& op, bool finite = false) {
    mj::FermionTerms out;
    out.reserve(static_cast<std::size_t>(PyDict_Size(op.ptr())));
    tb::for_each_term(op, [&](py::handle key, py::handle value) {
        const Complex c = coefficient(value);
        if (finite && !(std::isfinite(c.real()) && std::isfinite(c.imag()))) {
            tb::raise(PyExc_ValueError, "op: term " + std::string(py::repr(key)) +
                                            " has the non-finite coefficient " + std::string(py::repr(value)));
        }
        out.emplace_back(term_from_py(key), c);
    });
    return out;
}

py::object complex_to_py(Complex c) { return steal(PyComplex_FromDoubles(c.real(), c.imag())); }

py::object term_to_py(const Term& t) {
    py::tuple out = tb::new_tuple(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        // PyTuple_SET_ITEM takes over the reference it is given, so the ladder tuple is released
        // from its owner. Without release() its count would be dropped twice.
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                         tb::ladder_tuple(t[i].index, t[i].action).release().ptr());
    }
    return std::move(out);
}

py::dict majop_to_py(const mj::MajTerms& op) {
    py::dict out = tb::new_dict();
    for (const auto& [m, c] : op) {
        // PyDict_SetItem takes its own references, so both temporaries may die at the end of the
        // statement. Equal masks would overwrite each other instead of adding up, so op must hold
        // each mask once.
        if (PyDict_SetItem(out.ptr(), mask_to_py(m).ptr(), complex_to_py(c).ptr()) != 0) raise_current();
    }
    return out;
}

// Membership in the reference's occupied set, asked once per spin-orbital.
class OccupiedLookup {
public:
    explicit OccupiedLookup(py::set occupied) : set_(std::move(occupied)) {}
    // The first query for an index asks the Python set and stores the answer; later ones stay in
    // C++. A change to the set after that would go unseen, which is why each entry point builds
    // its own lookup for a single call.
    bool operator()(std::int64_t so) {
        auto it = cache_.find(so);
        if (it != cache_.end()) return it->second;
        // A negative result means that hashing or comparing raised, which must not be read as "not
        // a member" and must not reach the cache.
        const int in = PySet_Contains(set_.ptr(), py::int_(so).ptr());
        if (in < 0) raise_current();
        cache_.emplace(so, in != 0);
        return in != 0;
    }

private:
    py::set set_;
    std::unordered_map<std::int64_t, bool> cache_;
};

// ---------------------------------------------------------------------------
// Module functions

py::list bits(py::object mask) {
    // Each set bit k is reported as mode k. Mask 13 is binary 1101, so the result is [0, 2, 3];
    // mask 0 gives an empty list.
    const mj::Mask m = mask_from_py(mask, "mask");
    py::list out;
    m.for_each_mode([&](std::uint64_t k) { out.append(py::int_(k)); });
    return out;
}

py::list gamma_for_mode(py::object p, py::object action) {
    const std::int64_t index = spin_orbital(p);
    const int a = ladder_action(action);
    // For p = 3 and a creator the modes are 6 and 7, so the result is [(64, 0.5), (128, -0.5j)].
    // The first coefficient is real for both actions and is returned as a float, the second as a
    // complex.
    const auto g = mj::gamma_for_mode(index, a);
    py::list out;
    out.append(py::make_tuple(mask_to_py(g.first.first), py::float_(g.first.second.real())));
    out.append(py::make_tuple(mask_to_py(g.second.first), complex_to_py(g.second.second)));
    return out;
}

py::tuple mono_product(py::object mask_a, py::object mask_b) {
    const mj::Mask a = mask_from_py(mask_a, "mask_a");
    const mj::Mask b = mask_from_py(mask_b, "mask_b");
    // Modes present in both masks cancel, since a Majorana operator squares to one, and the sign
    // counts the swaps needed for ascending order. With mask_a = 2 and mask_b = 1, mode 1 stands
    // before mode 0, one swap is needed, and the result is (3, -1).
    const auto [m, sign] = mj::mono_product(a, b);
    return py::make_tuple(mask_to_py(m), py::int_(sign));
}

py::dict expand_to_majorana(py::object fermion_op) {
    const py::dict op = tb::exact_dict(fermion_op, "fermion_op");
    // The finite check of terms_from_py stays off here, so an infinite or NaN coefficient enters
    // the expansion as it is; _downfold_fermion turns the check on.
    return majop_to_py(mj::expand(terms_from_py(op)));
}

py::dict downfold(py::object maj, py::object n_core, py::object n_act, py::object occupied) {
    OccupiedLookup lookup(tb::exact_set(occupied, "occupied"));
    const mj::Windows w(tb::number_to_ll(n_core, "n_core"), tb::number_to_ll(n_act, "n_act"));
    mj::MajTerms entries;
    // Entries are read through items(), so any mapping that offers it will do, not just a dict.
    // Mask and coefficient are converted up front, and a bad entry raises before the projection
    // starts.
    for (py::handle item : maj.attr("items")()) {
        auto [mask, c] = unpack_pair(item);
        mj::Mask m = mask_from_py(mask, "mask");
        entries.emplace_back(std::move(m), coefficient(c));
    }
    // std::ref passes this very lookup, so its cache is filled in place and the set handle is not
    // copied along with the functor.
    return majop_to_py(mj::downfold(entries, w, std::ref(lookup)));
}

// The Majorana operator of each active mode, built on first use.
class ModeTable {
public:
    ModeTable(py::object fermion_operator, std::uint64_t n_modes)
        : fop_(std::move(fermion_operator)), n_modes_(n_modes) {}
    // A mode outside the active window raises KeyError(mode) before anything is built. The
    // returned reference stays valid while further modes are added, because unordered_map does not
    // move its elements when it grows.
    const py::object& operator[](std::uint64_t mode) {
        if (mode >= n_modes_) {
            tb::raise(PyExc_KeyError, py::int_(mode));
        }
        auto it = table_.find(mode);
        if (it != table_.end()) return it->second;
        const std::uint64_t p = mode / 2;
        py::object cre = fop_(py::make_tuple(py::make_tuple(p, 1)));
        py::object ann = fop_(py::make_tuple(py::make_tuple(p, 0)));
        // Inverts the expansion of _gamma_for_mode: the even mode is creator plus annihilator, the
        // odd one i times their difference. Check for a creator: 0.5 * (cre + ann) - 0.5j * 1j *
        // (cre - ann) = cre.
        py::object g = (mode % 2 == 0) ? cre + ann : py::cast(Complex(0.0, 1.0)) * (cre - ann);
        return table_.emplace(mode, std::move(g)).first->second;
    }

private:
    py::object fop_;
    std::uint64_t n_modes_;
    std::unordered_map<std::uint64_t, py::object> table_;
};

py::dict majorana_to_fermion(py::object active_maj, py::object n_act) {
    const long long n = tb::number_to_ll(n_act, "n_act");
    py::module_ of = py::module_::import("openfermion");
    py::object FermionOperator = of.attr("FermionOperator");
    py::object normal_ordered = of.attr("normal_ordered");
    // Beyond the mode limit no mask can reach, so larger counts change nothing.
    const auto n_modes = n > 0 ? 4 * std::min<std::uint64_t>(static_cast<std::uint64_t>(n), mj::kModeLimit) : 0;
    // The bound is four modes per active orbital, two spins with two modes each: n_act = 2 admits
    // modes 0 to 7, on spin-orbitals 0 to 3. A zero or negative n_act gives 0, and then just the
    // identity mask 0 can be converted.
    ModeTable gamma(FermionOperator, n_modes);

    py::object fop = FermionOperator();
    for (py::handle item : active_maj.attr("items")()) {
        auto [mask, c] = unpack_pair(item);
        // Starts from the coefficient times the identity, so mask 0 contributes a plain constant.
        py::object op = FermionOperator(py::tuple(), complex_to_py(tb::to_complex(c)));
        const mj::Mask m = mask_from_py(mask, "mask");
        // Factors are multiplied on the right in ascending mode order, the order a mask stands
        // for. Another order would flip signs, because different Majorana operators anticommute.
        m.for_each_mode([&](std::uint64_t k) { op = steal(PyNumber_Multiply(op.ptr(), gamma[k].ptr())); });
        fop = steal(PyNumber_InPlaceAdd(fop.ptr(), op.ptr()));
    }
    // Normal ordering has to come before the filter: it brings equal operators to one key and lets
    // contributions from different monomials cancel, so the cut sees final coefficients.
    fop = normal_ordered(fop);

    py::dict clean;
    tb::for_each_term(fop.attr("terms"), [&](py::handle term, py::handle coefficient) {
        Py_ssize_t n_cre = 0, n_ann = 0;
        for (py::handle pair : term) {
            const auto [p, action] = tb::unpack_ladder(term, pair);
            (void)p;
            if (action.equal(py::int_(1))) ++n_cre;
            if (action.equal(py::int_(0))) ++n_ann;
        }
        const Complex c = tb::to_complex(coefficient);
        // Equal counts mean that the term conserves the particle number: ((1, 1), (0, 0)) has one
        // of each and stays, ((1, 1), (0, 1)) has two creators and goes. The empty term counts 0
        // and 0, so the constant survives.
        if (n_cre == n_ann && std::abs(c) > kCut) clean[term] = complex_to_py(c);
    });
    return clean;
}

py::dict downfold_fermion(py::object op, py::object n_core, py::object n_act, py::object occupied) {
    const py::dict terms = tb::exact_dict(op, "op");
    OccupiedLookup lookup(tb::exact_set(occupied, "occupied"));
    const long long nc = tb::number_to_ll(n_core, "n_core");
    const long long na = tb::number_to_ll(n_act, "n_act");
    // Both signs are tested before the size check below, whose subtraction relies on non-negative
    // values.
    if (nc < 0) tb::raise(PyExc_ValueError, "n_core must be non-negative, not " + std::to_string(nc));
    if (na < 0) tb::raise(PyExc_ValueError, "n_act must be non-negative, not " + std::to_string(na));
    // Four modes per orbital: larger windows would wrap the mode arithmetic.
    constexpr long long kMaxOrbitals = static_cast<long long>(mj::kModeLimit / 4);
    // Written as a subtraction because nc + na could overflow for huge inputs. The first test
    // guarantees that kMaxOrbitals - na is not negative. The message adds the two as Python ints
    // for the same reason.
    if (na > kMaxOrbitals || nc > kMaxOrbitals - na) {
        tb::raise(PyExc_ValueError, "n_core + n_act = " + std::string(py::repr(py::int_(nc) + py::int_(na))) +
                  " orbitals exceed the supported " + std::to_string(kMaxOrbitals));
    }
    // Expansion, projection and conversion back all happen in this call. The finite flag makes
    // terms_from_py reject a bad coefficient by name before any arithmetic can spread it.
    const mj::FermionMap out = mj::downfold_to_active(terms_from_py(terms, true), nc, na, std::ref(lookup));
    py::dict result = tb::new_dict();
    out.for_each([&](const Term& t, const Complex& c) {
        if (PyDict_SetItem(result.ptr(), term_to_py(t).ptr(), complex_to_py(c).ptr()) != 0) raise_current();
    });
    return result;
}

}  // namespace

PYBIND11_MODULE(majorana, m) {
    tb::module_startup("tesvar.downfold.majorana");
    m.doc() = "Majorana-monomial form of fermionic operators and the projection of the "
              "external orbitals onto the Hartree-Fock reference.";

    // A MajOp is a plain dictionary from mask to complex coefficient.
    m.attr("MajOp") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));

    // A ModeOutOfRange thrown by the core becomes KeyError(mode), the same error that ModeTable
    // raises on the OpenFermion path. Other exceptions leave the handler again, and pybind11
    // passes them on to its next translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const mj::ModeOutOfRange& e) {
            py::set_error(PyExc_KeyError, py::int_(e.mode));
        }
    });

    m.def("_bits", &bits, py::arg("mask"), "The modes of a mask in ascending order.",
          tb::native_call);
    m.def("_gamma_for_mode", &gamma_for_mode, py::arg("p"), py::arg("action"),
          "Majorana expansion of one ladder operator on spin-orbital p: "
          "[(2**(2p), 0.5), (2**(2p+1), -0.5j)] for a creator (action 1), "
          "+0.5j on the second mode for an annihilator (action 0).", tb::native_call);
    m.def("_mono_product", &mono_product, py::arg("mask_a"), py::arg("mask_b"),
          "(mask_a ^ mask_b, sign): monomial mask_a times monomial mask_b, brought into "
          "ascending mode order.", tb::native_call);
    m.def("expand_to_majorana", &expand_to_majorana, py::arg("fermion_op"),
          "Expand a FermionOp dictionary into Majorana monomials (mask -> complex).",
          tb::native_call);
    m.def("downfold", &downfold, py::arg("maj"), py::arg("n_core"), py::arg("n_act"), py::arg("occupied"),
          "Replace the core and virtual spin-orbitals of a full-space MajOp by their values on "
          "the reference whose filled spin-orbitals are `occupied` (a set), and renumber the "
          "active modes from 0.", tb::native_call);
    m.def("majorana_to_fermion", &majorana_to_fermion, py::arg("active_maj"), py::arg("n_act"),
          "Fermionic form of an active MajOp on spin-orbitals 0 .. 2*n_act-1, in canonical "
          "normal order, through OpenFermion's algebra.\n\n"
          "Only terms with as many creators as annihilators are kept: terms that do not "
          "conserve the particle number are dropped, and so are coefficients of magnitude "
          "at most 1e-12. A mode at or above 4*n_act raises KeyError(mode).", tb::native_call);
    m.def("_downfold_fermion", &downfold_fermion, py::arg("op"), py::arg("n_core"), py::arg("n_act"),
          py::arg("occupied"),
          "Active-space operator of a FermionOp in one native pass: expansion, projection and "
          "conversion back to canonical normal order, keeping number-conserving terms.",
          tb::native_call);
}

// Determinant-space engine for Python: exact lowest eigenvalues in a
// fixed-particle sector, operator action on states, and the energy of a
// reference determinant rotated by a generator.
#include "tesvar_bind.hpp"
#include "term_reader.hpp"

#include "tesvar/core/detspace/detspace.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace py = pybind11;
namespace ds = tesvar::core::detspace;
using tesvar::core::Complex;
using tesvar::core::Term;

namespace {

// FermionOp dict -> term list, with the argument named in every error. With
// `finite`, a coefficient that is infinite or NaN is refused naming its term:
// it would otherwise turn into a finite but meaningless eigenvalue.
ds::TermList to_terms(py::handle op, const char* arg, bool finite = false) {
    const py::dict d = tesvar::bind::exact_dict(op, arg);
    ds::TermList out;
    out.reserve(d.size());
    tesvar::bind::for_each_term(d, [&](py::handle key, py::handle value) {
        // Checked before the key is walked as a ladder sequence, so a text or list key gets this
        // message naming the argument.
        if (!py::isinstance<py::tuple>(key))
            tesvar::bind::raise(PyExc_TypeError, std::string(arg) + " terms must be tuples, not " +
                                tesvar::bind::type_name(key));
        Term term;
        tesvar::bind::for_each_ladder(key, [&](tesvar::bind::LadderRead l, py::handle) {
            term.push_back({l.index, l.action});
        });
        const Complex c = tesvar::bind::to_complex(value);
        // Only the sector solves set `finite`; `apply`, `apply_fock` and `RotationEnergy` leave it
        // off. Both parts are tested, so 1+infj is refused as well as inf.
        if (finite && !(std::isfinite(c.real()) && std::isfinite(c.imag())))
            tesvar::bind::raise(PyExc_ValueError,
                                std::string(arg) + ": term " + py::repr(key).cast<std::string>() +
                                    " has the non-finite coefficient " + py::repr(value).cast<std::string>());
        out.emplace_back(std::move(term), c);
    });
    return out;
}

// The integer a size argument holds: an int or any integer type (NumPy's
// among them, through __index__). Anything else is refused rather than
// truncated or parsed (1.9 electrons are not one): a text with ValueError,
// as an unreadable size always was, a bool, a float or any other object
// with TypeError.
py::object size_integer(py::handle n, const char* arg) {
    // This test has to come first: a str has no __index__, so the next check would refuse it with
    // TypeError instead of ValueError.
    if (PyUnicode_Check(n.ptr()))
        tesvar::bind::raise(PyExc_ValueError,
                            std::string(arg) + " must be an integer, not the text " + py::repr(n).cast<std::string>());
    // A bool needs its own test because it is a subclass of int and passes PyIndex_Check; without
    // it True would count as 1.
    if (PyBool_Check(n.ptr()) || !PyIndex_Check(n.ptr()))
        tesvar::bind::raise(PyExc_TypeError,
                            std::string(arg) + " must be an integer, not " + tesvar::bind::type_name(n));
    return tesvar::bind::steal(PyNumber_Index(n.ptr()));
}

// The size as a long long; `overflow` set (and 0 returned) beyond its range.
long long size_value(const py::object& v, bool& overflow) {
    int of = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &of);
    // -1 is also a legitimate value, so only a pending Python exception marks a failure. Overflow
    // sets no exception; it is reported through `of` alone.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    overflow = of != 0;
    return overflow ? 0 : x;
}

// A size argument within 0..max, compared as the caller's integer before any
// arithmetic on it (doubling 2**62 orbitals would wrap past the check), so
// every size out of range, however large, gets the one message.
int to_size(py::handle n, const char* arg, int max, const char* unit) {
    const py::object v = size_integer(n, arg);
    bool overflow = false;
    const long long x = size_value(v, overflow);
    // `overflow` must be tested too, because size_value then returns 0, which looks in range:
    // 2**70 arrives here as x = 0 with the flag set, while 2**62 fits a long long and is caught by
    // x > max. The message prints `v`, so it shows the caller's full number in both cases.
    if (overflow || x < 0 || x > max)
        tesvar::bind::raise(PyExc_ValueError, std::string(arg) + ": 0 to " + std::to_string(max) + " " + unit +
                            " are supported, not " + py::str(v).cast<std::string>());
    // The cast cannot lose anything, since x lies within 0..max and max is itself an int.
    return static_cast<int>(x);
}

int to_modes(py::handle n, const char* arg) { return to_size(n, arg, ds::kMaxModes, "spin-orbitals"); }

// The operator and the sector of a solve, as the callers pass them.
struct SectorArgs {
    int n;
    int n_elec;
    ds::TermList terms;
};

// Reads the arguments shared by both solves. The order fixes which error is seen first: n_spinorb,
// then the type of n_elec, then the operator, and last whether the electrons fit. Zero electrons
// and a completely full sector both pass.
SectorArgs sector_args(py::handle op, py::handle n_spinorb, py::handle n_elec) {
    const int n = to_modes(n_spinorb, "n_spinorb");
    const py::object v = size_integer(n_elec, "n_elec");
    ds::TermList terms = to_terms(op, "op", true);
    bool overflow = false;
    const long long ne = size_value(v, overflow);
    if (overflow || ne < 0 || ne > n)
        tesvar::bind::raise(PyExc_ValueError, "cannot place " + py::str(v).cast<std::string>() +
                                                  " electrons on " + std::to_string(n) + " spin-orbitals");
    return {n, static_cast<int>(ne), std::move(terms)};
}

double lowest_eigenvalue(py::handle op, py::handle n_spinorb, py::handle n_elec) {
    SectorArgs a = sector_args(op, n_spinorb, n_elec);
    return ds::lowest_eigenvalue(ds::Operator(a.terms, a.n), a.n_elec, tesvar::bind::python_interrupt());
}

const char* path_name(ds::SolvePath p) {
    switch (p) {
        case ds::SolvePath::kDense: return "dense";
        case ds::SolvePath::kIterative: return "iterative";
        case ds::SolvePath::kDenseAfterIterative: return "dense after iterative";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so
    // compilers that check enum switches can point out a newly added path that has no name here.
    return "unknown";
}

py::dict solve_sector(py::handle op, py::handle n_spinorb, py::handle n_elec, py::handle max_iterations) {
    SectorArgs a = sector_args(op, n_spinorb, n_elec);
    ds::SolveOptions options;
    // None leaves the default of SolveOptions in place. The limit is read after the operator and
    // sector, so their errors come first.
    if (!max_iterations.is_none()) {
        const long long it = tesvar::bind::to_ll(max_iterations, "max_iterations");
        // The upper bound also protects the cast below: 1e9 is under the 2147483647 that a 32-bit
        // int holds.
        if (it < 1 || it > 1000000000)
            tesvar::bind::raise(PyExc_ValueError,
                                "max_iterations must be between 1 and 1e9, not " + std::to_string(it));
        options.max_iterations = static_cast<int>(it);
    }
    const ds::SectorSolution sol = ds::solve_sector(ds::Operator(a.terms, a.n), a.n_elec,
                                                    tesvar::bind::python_interrupt(), options);
    py::list blocks;
    for (const ds::BlockSolve& b : sol.blocks) {
        // A new dict is needed on each pass because the list stores a reference; one shared dict
        // would make every entry show the last block.
        py::dict d;
        d["up_counts"] = b.up_counts;
        d["determinants"] = b.determinants;
        d["solver"] = path_name(b.path);
        d["iterations"] = b.iterations;
        d["residual"] = b.residual;
        d["tolerance"] = b.tolerance;
        d["energy"] = b.energy;
        d["memory"] = b.memory;
        blocks.append(d);
    }
    py::dict out;
    out["energy"] = sol.energy;
    out["blocks"] = blocks;
    return out;
}

py::dict apply(py::handle op, py::handle state, py::handle n_spinorb) {
    const int n = to_modes(n_spinorb, "n_spinorb");
    // The operator is compiled before the state is read, so a bad operator is reported ahead of a
    // bad determinant. Coefficients are not required to be finite here.
    ds::Operator compiled(to_terms(op, "op"), n);
    const py::dict sd = tesvar::bind::exact_dict(state, "state");
    ds::SparseState in;
    in.reserve(sd.size());
    // PyLong_CheckExact rejects bools and int subclasses, so only a key of exactly type int counts
    // as plain.
    const auto plain = [](PyObject* det, PyObject* amplitude) {
        return PyLong_CheckExact(det) && tesvar::bind::plain_number(amplitude);
    };
    tesvar::bind::for_each_held_item(sd, plain, [&](py::handle det, py::handle amplitude) {
        py::int_ key = tesvar::bind::to_int(det, "determinant");
        // Python's bit_length ignores the sign (-3 has length 2), so negatives need the separate
        // test. With n = 4, determinant 15 has length 4 and passes, while 16 has length 5 and is
        // refused.
        if (key < py::int_(0) || key.attr("bit_length")().cast<int>() > n)
            tesvar::bind::raise(PyExc_ValueError, "determinant " + py::str(key).cast<std::string>() +
                                                      " does not fit " + std::to_string(n) + " spin-orbitals");
        // The cast waits until the width check has passed, so an oversized integer gets the
        // message above rather than a conversion error.
        in.emplace_back(key.cast<ds::Bits>(), tesvar::bind::to_complex(amplitude));
    });
    py::dict out = tesvar::bind::new_dict();
    for (const auto& [x, c] : compiled.apply(in)) {
        // Building the key as unsigned keeps a determinant with its highest bit set from turning
        // into a negative Python integer.
        const py::object det = tesvar::bind::steal(PyLong_FromUnsignedLongLong(x));
        const py::object amplitude = tesvar::bind::steal(PyComplex_FromDoubles(c.real(), c.imag()));
        // PyDict_SetItem takes its own references, so `det` and `amplitude` can release theirs
        // when the pass ends. A non-zero return means that a Python exception is already set.
        if (PyDict_SetItem(out.ptr(), det.ptr(), amplitude.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

// The vector is taken by value, so nothing done to it here reaches the caller's sequence.
std::vector<Complex> apply_fock(py::handle op, std::vector<Complex> vector, py::handle n_spinorb) {
    const int n = to_modes(n_spinorb, "n_spinorb");
    ds::Operator compiled(to_terms(op, "op"), n);
    return compiled.apply_fock(vector);
}

}  // namespace

PYBIND11_MODULE(_detspace, m) {
    tesvar::bind::module_startup("tesvar.core._detspace");
    m.doc() = "Determinant-space engine: sector eigenvalues and rotated-state energies.";
    // Publishes the same limit that to_modes enforces, so Python callers can test a size before
    // they call.
    m.attr("MAX_SPIN_ORBITALS") = ds::kMaxModes;

    // The bound functions take raw handles, so pybind11 converts nothing itself and the helpers
    // above decide which Python types are accepted and what the errors say.
    m.def("lowest_eigenvalue", &lowest_eigenvalue, py::arg("op"), py::arg("n_spinorb"), py::arg("n_elec"),
          "Lowest eigenvalue of (op + op^dagger)/2 over the determinants with n_elec electrons "
          "on n_spinorb spin-orbitals (every spin projection).", tesvar::bind::native_call);
    m.def("solve_sector", &solve_sector, py::arg("op"), py::arg("n_spinorb"), py::arg("n_elec"),
          py::arg("max_iterations") = py::none(),
          "lowest_eigenvalue with a record of each spin block solved: {'energy', 'blocks': [{'up_counts', "
          "'determinants', 'solver' ('dense', 'iterative' or 'dense after iterative'), 'iterations', "
          "'residual', 'tolerance', 'energy', 'memory' (bytes its solve was reckoned to take at its peak)}]}. "
          "max_iterations caps the iterative search of each block.", tesvar::bind::native_call);
    m.def("apply", &apply, py::arg("op"), py::arg("state"), py::arg("n_spinorb"),
          "op|state> for a state given as {determinant bits: amplitude}, bit p = spin-orbital p.",
          tesvar::bind::native_call);
    m.def("apply_fock", &apply_fock, py::arg("op"), py::arg("vector"), py::arg("n_spinorb"),
          "op applied to a Fock-space vector in OpenFermion's basis order.",
          tesvar::bind::native_call);

    py::class_<ds::RotationEnergy>(m, "RotationEnergy",
                                   "E(theta) = Re<psi|H|psi>, psi = exp(theta*A)|reference>.")
        .def(py::init([](py::handle h, py::handle generator, py::iterable occupied, py::handle n_orb) {
                 // n_orb counts spatial orbitals, each holding two spin-orbitals, so the limit is
                 // halved. That keeps 2 * no within kMaxModes; n_orb = 5 gives 10 modes.
                 const int no = to_size(n_orb, "n_orb", ds::kMaxModes / 2, "orbitals");
                 std::vector<std::int64_t> occ;
                 for (py::handle p : occupied) occ.push_back(tesvar::bind::to_ll(p, "occupied"));
                 // C++ leaves the evaluation order of these arguments open, so when both operators
                 // are malformed either one may be reported.
                 return ds::RotationEnergy(to_terms(h, "h"), to_terms(generator, "generator"), occ, 2 * no);
             }),
             py::arg("h"), py::arg("generator"), py::arg("occupied"), py::arg("n_orb"),
             tesvar::bind::native_call)
        .def("energy", [](const ds::RotationEnergy& r, py::handle theta) {
                 return r.energy(tesvar::bind::to_float(theta, "theta"));
             }, py::arg("theta"), tesvar::bind::native_call)
        .def_property_readonly("n_states", [](const ds::RotationEnergy& r) { return r.determinants().size(); });
}

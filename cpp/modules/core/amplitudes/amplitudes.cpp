// tesvar.core.amplitudes: doubles amplitudes from PySCF on the problem's own
// integrals, and the pools of unit anti-Hermitian doubles generators.
#include "module.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace tesvar::bind;

namespace {

// The comparison covers the whole string and is case-sensitive, so "MP2_screened" does not equal
// "mp2_screened" and compute_t2 would treat it as CCSD.
bool str_equals(const py::str& s, const char* text) {
    const int cmp = PyUnicode_CompareWithASCIIString(s.ptr(), text);
    if (PyErr_Occurred()) throw py::error_already_set();
    return cmp == 0;
}

std::vector<std::int64_t> shape_of(py::handle obj) {
    // numpy.shape also accepts nested lists and scalars, so the integrals need not be arrays; a
    // scalar gives an empty shape.
    py::tuple shape = py::module_::import("numpy").attr("shape")(obj);
    std::vector<std::int64_t> out;
    for (py::handle d : shape) out.push_back(d.cast<std::int64_t>());
    return out;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "(";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) s += ", ";
        s += std::to_string(shape[k]);
    }
    // Follows Python's tuple notation: {4} prints as (4,), {4, 4} as (4, 4) and an empty shape as
    // ().
    if (shape.size() == 1) s += ",";
    return s + ")";
}

// ---------------------------------------------------------------------------
// Amplitudes
// ---------------------------------------------------------------------------

struct Integrals {
    py::object h1, eri, e_nuc, eps;
    // The same two counts are held twice: as Python integers to hand to PySCF, and below as C++
    // integers for checks and arithmetic.
    py::int_ n_orb, n_elec;
    std::int64_t norb = 0, nelec = 0;
};

// The problem's integrals must describe the system its counts name; anything
// else would quietly give amplitudes of a different system.
void check_integrals(const Integrals& in) {
    const std::int64_t n = in.norb;
    if (n < 0) raise(PyExc_ValueError, "n_orb must not be negative, got " + std::to_string(n));
    if (in.nelec < 0 || in.nelec % 2 != 0) {
        raise(PyExc_ValueError, "amplitudes need a closed shell: n_elec must be even and not "
              "negative, got " + std::to_string(in.nelec));
    }
    // Each spatial orbital takes two electrons: 6 electrons need 3 orbitals, so n_orb = 2 is
    // refused. The evenness test above makes this division exact.
    if (in.nelec / 2 > n) {
        raise(PyExc_ValueError, "n_elec = " + std::to_string(in.nelec) + " does not fit in n_orb = " +
              std::to_string(n) + " spatial orbitals");
    }
    const auto h1 = shape_of(in.h1);
    if (h1 != std::vector<std::int64_t>{n, n}) {
        raise(PyExc_ValueError, "h1 must have shape " + shape_text({n, n}) + " for n_orb = " +
              std::to_string(n) + ", not " + shape_text(h1));
    }
    const auto eps = shape_of(in.eps);
    if (eps != std::vector<std::int64_t>{n}) {
        raise(PyExc_ValueError, "eps must have shape " + shape_text({n}) + " for n_orb = " +
              std::to_string(n) + ", not " + shape_text(eps));
    }
    // The layouts that ao2mo.restore reads: full, 4-fold, 8-fold, pair-by-full.
    // Sizes are compared without overflow (a broadcast array can be huge).
    const auto eri = shape_of(in.eri);
    std::int64_t size = 1;
    bool size_ok = true;
    // Once one product overflows, the short circuit skips the remaining ones, so `size` is used
    // only while it is exact. A scalar keeps size 1.
    for (std::int64_t d : eri) size_ok = size_ok && !__builtin_mul_overflow(size, d, &size);
    std::int64_t n2 = 0;
    if (size_ok && !__builtin_mul_overflow(n, n, &n2)) {
        // Halving the terms separately avoids forming n * n + n, which could overflow. Truncation
        // does no harm: n = 3 gives 4 + 2 = 6 and n = 4 gives 8 + 2 = 10.
        const std::int64_t npair = n2 / 2 + (n + 1) / 2;  // n(n+1)/2, n*n fits
        std::int64_t s1 = 0, s4 = 0, s2 = 0, s8 = 0;
        const bool s8_fits = !__builtin_mul_overflow(npair, npair + 1, &s8);
        // Any one matching layout is enough, and a product that overflows rules out only its own.
        // For n = 2 there are 3 pairs, so the accepted sizes are 16, 9, 12 and 6.
        size_ok = (!__builtin_mul_overflow(n2, n2, &s1) && size == s1) ||
                  (!__builtin_mul_overflow(npair, npair, &s4) && size == s4) ||
                  (!__builtin_mul_overflow(npair, n2, &s2) && size == s2) ||
                  (s8_fits && size == s8 / 2);
    } else {
        size_ok = false;
    }
    // Size alone would let a four-axis array with the wrong axes through: for n = 2, shape (1, 1,
    // 4, 4) also holds 16 numbers. Arrays with another number of axes are judged by size only.
    const bool axes_ok = eri.size() != 4 || eri == std::vector<std::int64_t>{n, n, n, n};
    if (!size_ok || !axes_ok) {
        raise(PyExc_ValueError, "eri of shape " + shape_text(eri) +
              " does not hold two-electron integrals over n_orb = " +
              std::to_string(n) + " orbitals");
    }
}

py::object mp2_amplitudes(const py::module_& mp, const py::object& mf, const py::module_& np) {
    py::object solver = mp.attr("MP2")(mf);
    solver.attr("verbose") = 0;
    // The kernel has to run before t2 is read, since it is what computes the amplitudes.
    solver.attr("kernel")();
    return np.attr("asarray")(solver.attr("t2"));
}

// Clears the saved update when the run ends on any path: the solver holds the
// CCD update, and the update would otherwise hold the solver through its bound
// method in a cycle that the garbage collector cannot see through.
struct SavedUpdateReset {
    std::shared_ptr<py::object> saved;
    // Empties the object inside the shared pointer. Dropping this pointer would not be enough,
    // because the replacement update keeps its own copy of it.
    ~SavedUpdateReset() { *saved = py::object(); }
};

py::object compute_t2(py::object problem, py::object kind_obj) {
    const py::str kind = exact_str(kind_obj, "kind");

    const py::module_ gto = py::module_::import("pyscf.gto");
    const py::module_ scf = py::module_::import("pyscf.scf");
    const py::module_ ao2mo = py::module_::import("pyscf.ao2mo");
    const py::module_ cc = py::module_::import("pyscf.cc");
    const py::module_ mp = py::module_::import("pyscf.mp");
    const py::module_ np = py::module_::import("numpy");

    Integrals in;
    const py::object extras = problem.attr("extras");
    in.h1 = extras["h1"];
    in.eri = extras["eri"];
    in.e_nuc = extras["e_nuc"];
    in.eps = extras["eps"];
    const py::object n_orb_obj = problem.attr("n_orb");
    const py::object n_elec_obj = problem.attr("n_elec");
    in.norb = index_value(n_orb_obj, "n_orb");
    in.nelec = index_value(n_elec_obj, "n_elec");
    in.n_orb = py::int_(in.norb);
    in.n_elec = py::int_(in.nelec);
    check_integrals(in);

    // The molecule has no atoms or basis; it only carries the electron count and spin.
    // incore_anyway makes PySCF work from the integrals stored in `_eri` instead of computing them
    // from a basis.
    py::object mol = gto.attr("M")(py::arg("verbose") = 0);
    mol.attr("nelectron") = in.n_elec;
    mol.attr("spin") = 0;
    mol.attr("incore_anyway") = true;

    // The orbitals of the integrals are the molecular orbitals: identity
    // overlap and coefficients, no SCF iteration.
    py::object mf = scf.attr("RHF")(mol);
    const py::object h1 = in.h1;
    // The replacement methods accept any positional arguments, because PySCF may call them with or
    // without a molecule. Each captures its own reference, which keeps the data alive for as long
    // as the method exists.
    mf.attr("get_hcore") =
        py::cpp_function([h1](py::args) { return h1; }, py::name("get_hcore"), native_call);
    const py::object eye = np.attr("eye");
    const py::int_ n_orb = in.n_orb;
    mf.attr("get_ovlp") =
        py::cpp_function([eye, n_orb](py::args) { return eye(n_orb); }, py::name("get_ovlp"),
                         native_call);
    mf.attr("_eri") = ao2mo.attr("restore")(8, in.eri, in.n_orb);
    const py::object e_nuc = in.e_nuc;
    mf.attr("energy_nuc") =
        py::cpp_function([e_nuc](py::args) { return e_nuc; }, py::name("energy_nuc"), native_call);

    const std::int64_t nocc = in.nelec / 2;
    py::array_t<double> mo_occ(static_cast<py::ssize_t>(in.norb));
    {
        auto occ = mo_occ.mutable_unchecked<1>();
        // Fills the lowest indices, so the orbitals must come with the occupied ones first: 4
        // electrons in 4 orbitals give 2, 2, 0, 0.
        for (py::ssize_t p = 0; p < occ.shape(0); ++p) occ(p) = p < nocc ? 2.0 : 0.0;
    }
    // These four attributes are what an SCF run would have filled in; the correlated solvers read
    // them from `mf`.
    mf.attr("mo_coeff") = eye(in.n_orb);
    mf.attr("mo_occ") = mo_occ;
    mf.attr("mo_energy") = in.eps;
    mf.attr("converged") = true;

    if (str_equals(kind, "mp2_screened")) return mp2_amplitudes(mp, mf, np);

    py::object solver = cc.attr("CCSD")(mf);
    solver.attr("verbose") = 0;
    const bool ccd = str_equals(kind, "ccd_screened");
    if (ccd) {
        const std::int64_t nvir = in.norb - nocc;
        // The original method must be saved before update_amps is replaced below; taken
        // afterwards, it would be the wrapper calling itself.
        auto saved = std::make_shared<py::object>(solver.attr("update_amps"));
        // Lives to the end of this block, so it clears the saved method after the kernel returns
        // or throws. A later call of the wrapper then meets the RuntimeError below.
        const SavedUpdateReset reset{saved};
        const py::object zeros_like = np.attr("zeros_like");
        // Coupled-cluster doubles: every update hands back zero singles.
        solver.attr("update_amps") = py::cpp_function(
            [saved, zeros_like](py::object t1, py::object t2, py::object eris) {
                if (!*saved) raise(PyExc_RuntimeError, "the CCD update of a finished run was called");
                const auto amps = unpack((*saved)(t1, t2, eris), 2);
                return py::make_tuple(zeros_like(amps[0]), amps[1]);
            },
            py::name("_update_ccd"), py::arg("t1"), py::arg("t2"), py::arg("eris"), native_call);
        // Starts from zero singles, since the wrapper acts only on updates and not on the starting
        // guess. Two occupied orbitals out of five give shape (2, 3).
        solver.attr("kernel")(py::arg("t1") = np.attr("zeros")(py::make_tuple(nocc, nvir)));
    } else {
        solver.attr("kernel")();
    }

    if (!py::bool_(solver.attr("converged"))) {
        warn(std::string(ccd ? "CCD" : "CCSD") +
                 " did not converge; returning MP2 doubles amplitudes instead",
             PyExc_RuntimeWarning, 1);
        // The fallback reuses `mf`, so it describes the same integrals and occupations as the
        // failed run.
        return mp2_amplitudes(mp, mf, np);
    }
    return np.attr("asarray")(solver.attr("t2"));
}

}  // namespace

PYBIND11_MODULE(amplitudes, m) {
    module_startup("tesvar.core.amplitudes");
    m.doc() = "Doubles amplitudes (MP2, CCD, CCSD) and screened doubles generator pools.";
    // These imports run when the module loads, so a missing package fails there rather than at the
    // first call.
    m.attr("np") = py::module_::import("numpy");
    m.attr("FermionOp") = py::module_::import("tesvar.backends.base").attr("FermionOp");

    // screened_doubles_pool looks this function up by module and function name, so renaming either
    // breaks its screened kinds.
    m.def("compute_t2", &compute_t2, py::arg("problem"), py::arg("kind"),
          "Doubles amplitudes t2[i, j, a, b] of the problem's closed shell.\n\n"
          "kind \"mp2_screened\" gives MP2, \"ccd_screened\" coupled cluster with the\n"
          "singles held at zero, any other string CCSD. A coupled-cluster run that\n"
          "does not converge is replaced by MP2 with a RuntimeWarning.", native_call);
    tesvar::modules::amplitudes::register_pools(m);
}

// tesvar.methods.dalvene: the projective unitary coupled-cluster fold.
//
// Pool doubles A = tau - tau^dagger are seeded from the doubles amplitudes,
// optionally refined by a Jacobi iteration on the projective residuals
// <HF| tau^dagger H-bar |HF>, combined into one anti-Hermitian generator and
// folded into the Hamiltonian by one untruncated similarity transform.

#include <pybind11/numpy.h>

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "arg_glue.hpp"
#include "method_glue.hpp"
#include "tesvar/core/input/keyword_registry.hpp"
#include "tesvar/core/methods/fold.hpp"

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace mc = tesvar::core::methods;
namespace ti = tesvar::core::input;
using tesvar::core::Complex;
using tesvar::core::opposite_spin_double;
using tesvar::core::tau_term;
using tesvar::core::Term;

namespace {

// Folds a pool of anti-Hermitian doubles into a Hamiltonian, with `run` as the driver. It picks
// the generators that have an excitation term, seeds one amplitude for each, may refine these in
// `projective_solve`, then combines, transforms, downfolds and diagonalises. Generators,
// excitation terms and amplitudes are parallel lists matched by position, so their order must stay
// the same from the filter loop to `combine`. Operators built here are dicts from tuples of
// (index, action) pairs to coefficients. Steps reach each other through Python objects fetched by
// name, so the registered names and argument names bind the C++ callers too.
constexpr const char* kModule = "tesvar.methods.dalvene";

// The underscore names passed to this object match those registered in the module block at the
// end; rename both together.
constexpr tb::Collaborators collaborator{kModule};

using tb::steal;

// Python equality, so a NumPy integer 1 matches the int 1. The C call answers -1 when the
// comparison itself raised, which has to become a C++ exception and not a plain "false".
bool py_equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Copies into a new one-dimensional array, so Python code that receives it cannot change the
// vector the iteration still works on.
py::array_t<double> as_array(const std::vector<double>& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// Accepts anything NumPy can cast to double. An integer or strided input is first converted to a
// contiguous buffer, which is what makes the pointer range below valid; the copy then outlives
// that buffer.
std::vector<double> as_vector(py::handle a) {
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!arr) throw py::error_already_set();
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// ---------------------------------------------------------------------------
// Generator terms and seeds

py::object excitation_term(py::object A, py::object occ_obj) {
    py::set occ = tb::exact_set(occ_obj, "occ");
    py::int_ one(1);
    // A pool double holds both tau and its adjoint, and this scan tells them apart. With occ = {0,
    // 1, 2, 3}, a term creating 4 and 5 qualifies, while its adjoint, which creates 0 and 1, is
    // passed over whichever comes first.
    for (py::handle term : py::iter(A)) {
        std::vector<py::object> creations;
        for (py::handle pair : py::iter(term)) {
            auto [index, action] = tb::unpack_ladder(term, pair);
            // Action 1 marks a creator and 0 an annihilator; only the creators decide here.
            if (py_equal(action, one)) creations.push_back(index);
        }
        // Without this test a term with no creators would count as outside, since the loop below
        // would find nothing to object to.
        if (creations.empty()) continue;
        bool outside = true;
        for (const py::object& p : creations) {
            if (occ.contains(p)) {
                outside = false;
                break;
            }
        }
        if (outside) return py::reinterpret_borrow<py::object>(term);
    }
    return py::none();
}

py::dict amplitude_lookup(py::object problem, py::object kind_obj) {
    py::str kind = tb::exact_str(kind_obj, "kind");
    py::dict lookup;
    // An empty table makes each lookup in `run` fall back to zero, so the amplitudes start at zero
    // and only the residual iteration can move them. The doubles amplitudes are not computed at
    // all.
    if (kind.equal(py::str("all_doubles"))) return lookup;
    py::object compute_t2 = py::module_::import("tesvar.core.amplitudes").attr("compute_t2");
    py::object t2 = compute_t2(problem, kind);
    const std::vector<py::object> shape = tb::unpack(t2.attr("shape"), 4);
    // The axes are read as [i, j, a, b]. The occupied count comes from axis 0 and serves j as
    // well, and the virtual count comes from axis 2 and serves b as well.
    const long long n_occ = tb::as_index(shape[0]);
    const long long n_vir = tb::as_index(shape[2]);
    for (long long i = 0; i < n_occ; ++i) {
        for (long long j = 0; j < n_occ; ++j) {
            for (long long a = 0; a < n_vir; ++a) {
                for (long long b = 0; b < n_vir; ++b) {
                    // The amplitude itself: -t2 on this tau is the first-order
                    // unitary amplitude (the run negates it).
                    const double amp = tb::to_float(t2[py::make_tuple(i, j, a, b)], "t2 element");
                    const Term tau = tau_term(opposite_spin_double(i, j, a, b, n_occ));
                    // The key must equal, pair for pair, the term that `excitation_term` returns
                    // for the same double. `run` looks it up by that term, and a different
                    // operator order would silently seed zero.
                    lookup[tb::term_tuple(tau)] = py::float_(amp);
                }
            }
        }
    }
    return lookup;
}

// NumPy's complex and float scalars subclass the interpreter's own; the CPU
// backend's native series reads only the exact types, so hand it those, with
// the same value.
py::object plain_number(py::handle v) {
    if (PyComplex_Check(v.ptr()) && !PyComplex_CheckExact(v.ptr())) {
        const Py_complex z = PyComplex_AsCComplex(v.ptr());
        // The conversion signals failure through a value that can also be a real result, so only
        // the pending Python error tells the two apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return steal(PyComplex_FromCComplex(z));
    }
    if (PyFloat_Check(v.ptr()) && !PyFloat_CheckExact(v.ptr())) {
        const double x = PyFloat_AsDouble(v.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        return steal(PyFloat_FromDouble(x));
    }
    // Exact floats and complexes, and other types such as int, pass through as the same object.
    return py::reinterpret_borrow<py::object>(v);
}

py::dict combine(py::object gens_obj, py::object coeffs) {
    // Generators and coefficients are paired by position, and the shorter of the two ends the sum.
    // For coefficients [0.1, 0.0] only the first generator contributes: its +1 term gets 0.1 and
    // its -1 term gets -0.1.
    py::list gens = tb::exact_list(gens_obj, "gens");
    py::float_ zero(0.0);
    py::dict sigma;
    py::iterator c_it = py::iter(coeffs);
    for (py::handle g : gens) {
        PyObject* next = PyIter_Next(c_it.ptr());
        // A null result means either the end of the coefficients or an exception raised by their
        // iterator; only the first may end the loop quietly.
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object c = py::reinterpret_steal<py::object>(next);
        // Negative zero, which negating a missing amplitude gives, also equals zero and is
        // skipped. NaN equals nothing and goes on into the sum.
        if (py_equal(c, zero)) continue;
        tb::for_each_item(g, [&](py::handle term, py::handle val) {
            // The lookup returns a borrowed reference, or null for an absent key. Null with an
            // error set means that hashing or comparing the term failed, which must not be taken
            // for a first occurrence.
            PyObject* held = PyDict_GetItemWithError(sigma.ptr(), term.ptr());
            if (held == nullptr && PyErr_Occurred()) throw py::error_already_set();
            py::object prev = held ? py::reinterpret_borrow<py::object>(held) : py::object(zero);
            py::object prod = steal(PyNumber_Multiply(c.ptr(), val.ptr()));
            // Generators may share a term, so coefficients accumulate. Python arithmetic keeps
            // whatever number type the operands produce, real or complex.
            sigma[term] = steal(PyNumber_Add(prev.ptr(), prod.ptr()));
        });
    }
    // Small values are filtered only after all generators are summed, because a partial sum says
    // nothing about the final one: 0.3 followed by -0.3 cancels, while a tiny first share may
    // still grow. Writing to a second dict also avoids changing `sigma` while it is being
    // iterated.
    py::dict out;
    for (auto kv : sigma) {
        const double m = tb::to_float(steal(PyNumber_Absolute(kv.second.ptr())), "coefficient");
        if (mc::keeps_combined(m)) out[kv.first] = plain_number(kv.second);
    }
    return out;
}

py::dict adjoint_term(py::object term_obj) {
    py::tuple term = tb::exact_tuple(term_obj, "term");
    std::vector<std::pair<py::object, py::object>> pairs;
    for (py::handle pair : term) pairs.push_back(tb::unpack_ladder(term, pair));
    py::tuple adj(pairs.size());
    py::int_ one(1);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        // Walks the pairs backwards while 1 - action swaps creator and annihilator. For example
        // ((4, 1), (5, 1), (0, 0), (1, 0)) becomes ((1, 1), (0, 1), (5, 0), (4, 0)).
        const auto& [index, action] = pairs[pairs.size() - 1 - k];
        adj[k] = py::make_tuple(index, steal(PyNumber_Subtract(one.ptr(), action.ptr())));
    }
    py::dict out;
    // Wrapped as a one-term operator because `projective_solve` hands it straight to the backend's
    // `multiply`.
    out[adj] = py::cast(Complex(1.0, 0.0));
    return out;
}

// ---------------------------------------------------------------------------
// Projective residual iteration

double mp_denominator(py::object excit_term, py::object eps) {
    py::tuple term = tb::exact_tuple(excit_term, "excit_term");
    std::vector<py::object> creations;
    std::vector<py::object> annihilations;
    py::int_ one(1);
    py::int_ zero(0);
    for (py::handle pair : term) {
        auto [index, action] = tb::unpack_ladder(term, pair);
        if (py_equal(action, one)) creations.push_back(index);
        if (py_equal(action, zero)) annihilations.push_back(index);
    }
    py::int_ two(2);
    auto energy_sum = [&](const std::vector<py::object>& idx) {
        py::object total = py::int_(0);
        for (const py::object& p : idx) {
            // Spin orbitals 2k and 2k+1 share spatial orbital k, and `eps` is indexed by spatial
            // orbital. Indices 4 and 5 both read eps[2].
            py::object spatial = steal(PyNumber_FloorDivide(p.ptr(), two.ptr()));
            total = steal(PyNumber_Add(total.ptr(), eps[spatial].ptr()));
        }
        return total;
    };
    py::object e_vir = energy_sum(creations);
    py::object e_occ = energy_sum(annihilations);
    // Virtual minus occupied, so an excitation to higher orbitals gives a positive value. With eps
    // = [-1.0, -0.5, 0.3], creators 4 and 5 and annihilators 0 and 1 give 0.6 - (-2.0) = 2.6.
    return tb::to_float(steal(PyNumber_Subtract(e_vir.ptr(), e_occ.ptr())), "denominator");
}

// Each round rebuilds the generator from the current amplitudes, transforms the Hamiltonian,
// measures one residual per excitation term and then either stops or takes a Jacobi step. `gens`,
// `excit_terms` and `theta` must have the same order and length, since amplitude k scales
// generator k and is corrected by residual k.
py::tuple projective_solve(py::object problem, py::object backend, py::object gens,
                           py::object excit_terms, py::object occ, py::object theta_obj,
                           py::object tol_obj, py::object n_comm_obj, py::object max_iter_obj,
                           py::object damping_obj) {
    py::int_ n_comm = tb::take_int(n_comm_obj, "n_comm");
    const long long max_iter = tb::as_index(tb::take_int(max_iter_obj, "max_iter"));
    const double damping = tb::to_float(damping_obj, "damping");
    const double tol = tb::to_float(tol_obj, "tol");

    py::module_ np = py::module_::import("numpy");
    py::object eps = np.attr("asarray")(problem.attr("extras")["eps"], py::arg("dtype") = "float");
    // Every round transforms this same bare Hamiltonian and not the previous result, because
    // `theta` holds total amplitudes and not increments.
    py::dict H0 = tb::dict_copy(problem.attr("hamiltonian").attr("terms"));
    py::object mp_denom = collaborator("_mp_denominator");
    py::object adjoint = collaborator("_adjoint_term");
    py::object combine_fn = collaborator("_combine");

    std::vector<double> safe_denom;
    // Denominators and probes depend on the excitation terms alone, so they are built once, before
    // the loop, in the order of `theta`.
    for (py::handle t : excit_terms) {
        safe_denom.push_back(mc::safe_denominator(mp_denom(t, eps).cast<double>()));
    }
    std::vector<py::object> probes;
    for (py::handle t : excit_terms) probes.push_back(adjoint(t));

    std::vector<double> theta = as_vector(theta_obj);
    py::list history;
    long long last = 0;
    bool converged = false;
    double rnorm = 0.0;
    // With max_iter below 1 the body never runs: the seed comes back unchanged with an empty
    // history and a count of 0, and the `last > 0` test below keeps the warning silent.
    for (long long it = 1; it <= max_iter; ++it) {
        last = it;
        // A NaN amplitude would silently leave the generator (the combination
        // drops it) and the fold would fall back to the bare Hamiltonian.
        for (double t : theta) {
            if (!std::isfinite(t)) {
                tb::raise(PyExc_RuntimeError, "DALVENE projective amplitudes are not finite at iteration " +
                          std::to_string(it) + "; the amplitude iteration diverged");
            }
        }
        py::object sigma = combine_fn(gens, as_array(theta));
        py::object hbar = backend.attr("similarity_transform")(
            H0, sigma, py::arg("n_comm") = n_comm, py::arg("max_body") = py::none());
        // r = -<HF| tau^dagger H-bar |HF>, the determinant projection, so the
        // step below drives every <mu|H-bar|HF> to zero whatever Hartree-Fock
        // value convention the backend keeps.
        std::vector<double> r;
        r.reserve(probes.size());
        for (const py::object& probe : probes) {
            py::object product = backend.attr("multiply")(probe, hbar);
            // Only the real part enters the residual. The minus sign belongs to the convention
            // that `jacobi_step` is fed with, so changing it here would turn the step around.
            r.push_back(-tb::determinant_value(product, occ).real());
        }
        rnorm = mc::norm2(r);
        // A NaN norm would fail the tolerance test each time and let the loop carry on with
        // meaningless amplitudes, so it is caught before that test.
        if (!std::isfinite(rnorm)) {
            tb::raise(PyExc_RuntimeError, "DALVENE projective residual is not finite (norm " +
                      tb::fmt(rnorm, ".3g") + " at iteration " + std::to_string(it) +
                      "); the amplitude iteration diverged");
        }
        // Recorded before the convergence test, so the history includes the norm that passed:
        // converging in round 3 gives three entries and a count of 3.
        history.append(py::float_(rnorm));
        // Leaving before the Jacobi step returns the very amplitudes whose residual met the
        // tolerance.
        if (rnorm < tol) {
            converged = true;
            break;
        }
        theta = mc::jacobi_step(theta, r, safe_denom, damping);
    }
    // Running out of rounds is a warning and not an error; the caller still receives amplitudes
    // and folds with them.
    if (!converged && last > 0) {
        tb::warn("DALVENE projective residual iteration stopped at max_iter=" +
                 std::to_string(max_iter) + " without reaching tol=" + tb::fmt(tol, ".3g") +
                 " (last residual norm " + tb::fmt(rnorm, ".3g") + ")");
    }
    return py::make_tuple(as_array(theta), history, py::int_(last));
}

// ---------------------------------------------------------------------------
// The method

// What makes a fold too large for the memory smaller, for its one-line
// report: fewer nested commutators, fewer doubles through a higher pool_tol,
// or a wider window, which leaves fewer doubles outside it.
std::string out_of_memory_advice(py::handle problem, py::handle pool_tol, const py::int_& n_comm) {
    // Formats through Python's own str, so integers too large for a C++ type still print.
    const auto text = [](py::handle x) { return tb::to_utf8(py::str(x)); };
    return "lower dalvene_bch_order (now " + text(n_comm) + "), raise pool_tol (now " +
           text(pool_tol) + ") or widen the active window (now n_act " +
           text(problem.attr("n_act")) + ", n_act_elec " + text(problem.attr("n_act_elec")) +
           ") so that fewer doubles are folded";
}

py::object run(py::object self, py::object problem, py::object backend) {
    py::object opt = self.attr("options");
    py::object occ = problem.attr("occupied");
    py::object get = opt.attr("get");

    py::int_ order = tb::to_int(get("dalvene_order", 2), "dalvene_order");
    // Any other order is refused up front, before the pool and the amplitudes are computed.
    if (!order.equal(py::int_(2))) {
        const std::string given = py::str(get("dalvene_order")).cast<std::string>();
        tb::raise(PyExc_NotImplementedError,
                  "DALVENE v0.1 supports doubles only (dalvene_order=2); got dalvene_order=" + given);
    }

    py::object pool_obj = collaborator("screened_doubles_pool")(
        problem, py::arg("kind") = get("generator_pool", "mp2_screened"),
        py::arg("tol") = opt["pool_tol"]);
    if (!tb::truthy(pool_obj)) {
        tb::raise(PyExc_RuntimeError,
            "DALVENE generator pool is empty \u2014 " + tb::empty_pool_advice(problem));
    }
    py::object amp_lookup =
        collaborator("_amplitude_lookup")(problem, get("generator_pool", "mp2_screened"));

    py::object excitation = collaborator("_excitation_term");
    py::list unit_gens;
    py::list excit_terms;
    py::list seed;
    py::float_ zero(0.0);
    for (py::handle A : pool_obj) {
        py::object e_term = excitation(A, occ);
        // Skipping before the first append keeps the three lists aligned; a generator without an
        // excitation term must leave no entry in any of them.
        if (e_term.is_none()) continue;
        unit_gens.append(A);
        excit_terms.append(e_term);
        // The table holds t2 itself, so the sign is applied here: an entry of 0.05 seeds -0.05. A
        // double absent from the table seeds zero.
        seed.append(steal(PyNumber_Negative(amp_lookup.attr("get")(e_term, zero).ptr())));
    }
    if (unit_gens.empty()) {
        tb::raise(PyExc_RuntimeError, "DALVENE: no external excitation generators in the pool");
    }
    py::module_ np = py::module_::import("numpy");
    py::object theta = np.attr("asarray")(seed, py::arg("dtype") = "float");

    py::object tol_value = get("dalvene_residual_tol", 0.0);
    // None and other empty values count as 0.0, which switches the residual iteration off and
    // folds with the seed amplitudes.
    if (!tb::truthy(tol_value)) tol_value = zero;
    const double residual_tol = tb::to_float(tol_value, "dalvene_residual_tol");
    py::int_ n_comm = tb::to_int(
        get("dalvene_bch_order", ti::undeclared_int_option("dalvene_bch_order").default_value),
        "dalvene_bch_order");
    // Without a commutator the amplitudes never enter: the residuals stay
    // those of the bare Hamiltonian whatever the iteration does, and the run
    // would pass off the unfolded window's energy as the fold's.
    if (py::int_(0) >= n_comm) {
        // Only a warning: the run goes on and still returns a result.
        tb::warn("dalvene: dalvene_bch_order = " + std::string(py::str(n_comm)) +
                 " takes no commutator: the amplitudes are not applied (the residuals do not depend "
                 "on them) and the energy is that of the unfolded Hamiltonian on the active "
                 "space");
    }

    // Declared outside the lambda, which fills them by reference. These starting values are what
    // the observables report when the iteration or the diagonalisation is skipped.
    py::list residual_history;
    py::object n_iter = py::int_(0);
    py::object effective;
    py::object energy = py::none();
    tb::within_memory(
        "DALVENE",
        [&] {
            if (residual_tol > 0.0) {
                const std::vector<py::object> solved =
                    tb::unpack(collaborator("_projective_solve")(problem, backend, unit_gens, excit_terms,
                                                                 occ, theta, residual_tol,
                                                                 py::arg("n_comm") = n_comm),
                               3);
                // The solver is reached through Python and may return any object, while the
                // `reinterpret_borrow` below does no type check of its own. The list type
                // therefore has to be established first.
                if (!PyList_Check(solved[1].ptr())) {
                    tb::raise(PyExc_TypeError, "the residual history must be a list, not " +
                              tb::type_name(solved[1]));
                }
                theta = solved[0];
                residual_history = py::reinterpret_borrow<py::list>(solved[1]);
                n_iter = solved[2];
            }

            // The solver returns amplitudes but no transformed Hamiltonian, so the fold is done
            // once more here with the final `theta`. The path without iteration uses the same
            // lines with the seed.
            py::object sigma = collaborator("_combine")(unit_gens, theta);
            py::dict H = tb::dict_copy(problem.attr("hamiltonian").attr("terms"));
            py::object hbar = backend.attr("similarity_transform")(
                H, sigma, py::arg("n_comm") = n_comm, py::arg("max_body") = py::none());
            effective = collaborator("downfold_to_active")(hbar, problem);
            if (tb::truthy(get("solve_fci", true))) {
                // The solver is given the number of spin orbitals, two for each active spatial
                // orbital.
                energy = collaborator("fci_energy")(effective, py::int_(2) * problem.attr("n_act"),
                                                    problem.attr("n_act_elec"));
            }
        },
        [&] { return out_of_memory_advice(problem, opt["pool_tol"], n_comm); });

    py::object backend_name = backend.attr("name");
    py::object e_ref = problem.attr("e_ref");
    py::object norm = np.attr("linalg").attr("norm");
    py::dict observables;
    // Counts the whole pool, while `n_amplitudes` counts the generators that were kept. A pool of
    // 10 with 3 generators skipped reports 10 and 7.
    observables["pool_size"] = py::int_(py::len(pool_obj));
    observables["n_amplitudes"] = py::int_(unit_gens.size());
    observables["seed_norm"] = py::float_(tb::to_float(norm(seed), "seed_norm"));
    // Equals `seed_norm` when the residual iteration is off, since `theta` is then still the seed.
    observables["theta_norm"] = py::float_(tb::to_float(norm(theta), "theta_norm"));
    observables["projective_iterations"] = n_iter;
    py::list history;
    for (py::handle h : residual_history) history.append(py::float_(tb::to_float(h, "residual")));
    observables["residual_history"] = history;
    // None means that no residual was measured, which differs from a residual of zero.
    observables["final_residual"] =
        history.empty() ? py::object(py::none()) : py::object(history[history.size() - 1]);
    return tb::make_result(kModule, "dalvene", backend_name, e_ref, effective, energy,
                           observables);
}

}  // namespace

PYBIND11_MODULE(dalvene, m) {
    tb::module_startup(kModule);
    m.doc() = "Projective unitary coupled-cluster fold (DALVENE).";

    m.attr("np") = py::module_::import("numpy");
    // Comes before the class is built because it supplies the base class handed to `ClassBuilder`.
    py::object method_base = tb::bind_method_globals(m);
    // `run` asks for the pool builder under this name, so it is placed among this module's
    // attributes.
    m.attr("screened_doubles_pool") =
        py::module_::import("tesvar.core.amplitudes").attr("screened_doubles_pool");

    tb::ClassBuilder(m, "DALVENE", method_base)
        .attr("name", py::str("dalvene"))
        .doc("Projective unitary coupled-cluster fold with a residual iteration.")
        .method("run", &run, py::arg("self"), py::arg("problem"), py::arg("backend"))
        .build();

    m.def("_excitation_term", &excitation_term, py::arg("A"), py::arg("occ"),
          "The first term of A whose creators are all unoccupied (and not empty), or None.",
          tb::native_call);
    m.def("_amplitude_lookup", &amplitude_lookup, py::arg("problem"), py::arg("kind"),
          "{a+(a up) a+(b down) a(i up) a(j down): t2[i, j, a, b]} over every double; empty "
          "for all_doubles.", tb::native_call);
    m.def("_combine", &combine, py::arg("gens"), py::arg("coeffs"),
          "sum_k coeffs[k] * gens[k] as a new operator; zero coefficients skipped, sums of "
          "magnitude <= 1e-14 dropped.", tb::native_call);
    m.def("_mp_denominator", &mp_denominator, py::arg("excit_term"), py::arg("eps"),
          "Sum of the orbital energies of the creators minus those of the annihilators.",
          tb::native_call);
    // `run` passes only `n_comm` by keyword, so the defaults of 50 rounds and a damping of 1.0
    // given here are the ones a normal run uses.
    m.def("_projective_solve", &projective_solve, py::arg("problem"), py::arg("backend"),
          py::arg("gens"), py::arg("excit_terms"), py::arg("occ"), py::arg("theta"),
          py::arg("tol"), py::arg("n_comm") = 6, py::arg("max_iter") = 50,
          py::arg("damping") = 1.0,
          "Jacobi iteration on the projective residuals r = -<HF|tau^dagger H-bar|HF>: returns "
          "(theta, residual norms, iterations).", tb::native_call);
    m.def("_adjoint_term", &adjoint_term, py::arg("term"),
          "{adjoint of term: 1+0j}: the pairs reversed with every action flipped.",
          tb::native_call);
}

// The state-vector side of tesvar.methods.sotran: excitation pools, exact
// factor exponentials, DIIS, the active-space inputs and the residual solve.
// The solve reads the problem through the module's collaborators and hands
// the core (tesvar/core/sotran/solve.hpp) the sector matrices, the orbital
// energies and the pool, whose generators are built here on request.

#include "arg_glue.hpp"
#include "module.hpp"
#include "term_reader.hpp"

#include "tesvar/core/sotran/solve.hpp"
#include "tesvar/core/sotran/sotran.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tesvar::modules::sotran {

namespace ds = core::detspace;
namespace cs = core::sotran;
namespace tb = bind;
using core::Complex;

namespace {

// Widest pool the enumeration holds: beyond it the index lists alone would
// exhaust memory, and no sector that size could be solved anyway.
constexpr long long kMaxPoolModes = 4096;

using tb::as_index;

// Compares with Python's own ==, so `obj` may be of another type than str; a comparison that
// raises passes its exception on. PyObject_RichCompare returns a new reference, hence the steal.
bool equals_text(py::handle obj, const char* text) {
    PyObject* r = PyObject_RichCompare(obj.ptr(), py::str(text).ptr(), Py_EQ);
    if (r == nullptr) throw py::error_already_set();
    return tb::truthy(py::reinterpret_steal<py::object>(r));
}

// The Python operator `a @ b`, so the operand types choose the product: sparse matrices and NumPy
// arrays both work. The result is a new reference and is taken over, not borrowed.
py::object matmul(py::handle a, py::handle b) {
    PyObject* r = PyNumber_MatrixMultiply(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Keeps the order of `seq`, which matters to callers because the order of ladder indices carries a
// sign.
std::vector<std::int64_t> index_tuple(py::handle seq) {
    std::vector<std::int64_t> out;
    for (py::handle p : seq) out.push_back(as_index(p));
    return out;
}

py::tuple to_tuple(const std::vector<std::int64_t>& v) {
    py::tuple t(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) t[i] = py::int_(v[i]);
    return t;
}

// ---------------------------------------------------------------------------
// Pools
// ---------------------------------------------------------------------------

// The lazy pool: arguments are read when the first entry is asked for, as a
// generator function would read them.
class PoolIterator {
public:
    // Stores the arguments unconverted. A wrong type or an oversized pool therefore raises at the
    // first next(), not when the iterator is made.
    PoolIterator(py::object n_so, py::object n_elec, py::object kind)
        : n_so_(std::move(n_so)), n_elec_(std::move(n_elec)), kind_(std::move(kind)) {}

    // The first call builds the walker and later calls advance it. Once the walker is gone,
    // whether by exhaustion or by a failed start, each further call raises StopIteration.
    py::tuple next() {
        if (!started_) start();
        if (!walker_) tb::raise(PyExc_StopIteration, "");
        auto e = walker_->next();
        if (!e) {
            // Dropping the walker makes the end permanent: a later call stops at the check above
            // and does not ask the enumerator again.
            walker_.reset();
            tb::raise(PyExc_StopIteration, "");
        }
        return py::make_tuple(to_tuple(e->occ), to_tuple(e->vir));
    }

private:
    void start() {
        // Set before the conversions that can throw, so a failed start is not repeated. The second
        // call then finds no walker and raises StopIteration, as a Python generator does after an
        // exception.
        started_ = true;
        const long long n_so = as_index(n_so_);
        const long long n_elec = as_index(n_elec_);
        // Checked before the walker exists, so the index lists of a huge pool are not begun.
        // Exactly 4096 spin-orbitals still pass.
        if (n_so > kMaxPoolModes) {
            tb::raise(PyExc_ValueError, "a pool over " + std::to_string(n_so) +
                      " spin-orbitals is too large (at most " +
                      std::to_string(kMaxPoolModes) + ")");
        }
        // Singles and doubles is the fallback: a kind that equals neither "gsd" nor "d" ends up
        // here without an error.
        cs::PoolKind kind = cs::PoolKind::SinglesDoubles;
        if (equals_text(kind_, "gsd")) {
            kind = cs::PoolKind::Generalized;
        } else if (equals_text(kind_, "d")) {
            kind = cs::PoolKind::Doubles;
        }
        walker_.emplace(n_so, n_elec, kind);
    }

    py::object n_so_, n_elec_, kind_;
    bool started_ = false;
    // Empty before the first next(), after a failed start and after the last entry; `started_`
    // tells the first case from the other two.
    std::optional<cs::PoolEnumerator> walker_;
};

PoolIterator enumerate_pool(py::object n_so, py::object n_elec, py::object pool_kind) {
    return PoolIterator(std::move(n_so), std::move(n_elec), std::move(pool_kind));
}

bool sz_conserving(py::object occ, py::object vir) {
    return cs::sz_conserving(index_tuple(occ), index_tuple(vir));
}

// Creators follow the order of `vir` and annihilators the reverse order of `occ`. For occ (0, 1)
// and vir (2, 3) the term is ((2, 1), (3, 1), (1, 0), (0, 0)), that is a+_2 a+_3 a_1 a_0. Swapping
// two neighbouring creators or annihilators would flip the sign of the generator and so of its
// amplitude.
py::object tau_operator(py::object occ, py::object vir) {
    py::object FermionOperator = py::module_::import("openfermion").attr("FermionOperator");
    py::list term;
    for (py::handle v : vir) term.append(py::make_tuple(v, 1));
    std::vector<py::object> ann;
    for (py::handle o : occ) ann.push_back(py::reinterpret_borrow<py::object>(o));
    for (auto it = ann.rbegin(); it != ann.rend(); ++it) term.append(py::make_tuple(*it, 0));
    return FermionOperator(py::tuple(term), 1.0);
}

// ---------------------------------------------------------------------------
// Factor exponentials
// ---------------------------------------------------------------------------

py::object apply_exp(py::object Sg, py::object t, py::object state, py::object hermitian) {
    // A zero amplitude makes the factor the identity, so both matrix products are skipped. The
    // caller gets the same `state` object back, not a copy.
    if (t.equal(py::float_(0.0))) return state;
    py::object w = matmul(Sg, state);
    // The series ends after the linear term without approximation: applying the same bare
    // excitation twice would fill an orbital that is already occupied, which gives zero.
    if (!tb::truthy(hermitian)) return state + t * w;  // S^2 = 0
    // S^3 = -S: exp(tS) = 1 + sin t S + (1 - cos t) S^2.
    py::object w2 = matmul(Sg, w);
    py::object np = collaborator("np");
    py::object s = np.attr("sin")(t);
    py::object c = np.attr("cos")(t);
    return (state + s * w) + (py::int_(1) - c) * w2;
}

// Applies the factors from the last index to the first. With three amplitudes the order is 2, 1,
// 0, giving E0 E1 E2 state. Factors need not commute, so the order is part of the ansatz, and
// apply_ansatz_dagger must run the opposite way.
py::object apply_ansatz(py::object Sgs, py::object amps, py::object state, py::object hermitian) {
    py::list a(amps);
    py::object v = state;
    // The test reads `k` before the decrement, so the body sees size-1 down to 0 and the unsigned
    // counter does not wrap inside it. Without amplitudes `state` is returned as it came.
    for (std::size_t k = a.size(); k-- > 0;) v = apply_exp(Sgs[py::int_(k)], a[k], v, hermitian);
    return v;
}

// Undoes apply_ansatz: the inverse of E0 E1 E2 is E2^-1 E1^-1 E0^-1, so factor 0 acts first, and
// each inverse is the same exponential with the amplitude negated. This holds in both forms, but
// in the bare form the inverse is not the adjoint.
py::object apply_ansatz_dagger(py::object Sgs, py::object amps, py::object state,
                               py::object hermitian) {
    py::list a(amps);
    py::object v = state;
    for (std::size_t k = 0; k < a.size(); ++k) {
        v = apply_exp(Sgs[py::int_(k)], -a[k], v, hermitian);
    }
    return v;
}

// ---------------------------------------------------------------------------
// DIIS
// ---------------------------------------------------------------------------

std::vector<double> real_vector(py::handle arr, const char* what) {
    py::object np = collaborator("np");
    py::object a = np.attr("asarray")(arr);
    // The test goes by dtype, so a complex array is refused even when its imaginary parts are all
    // zero. Without it the forced cast to double below would discard imaginary parts.
    if (tb::truthy(np.attr("iscomplexobj")(a))) {
        tb::raise(PyExc_TypeError, std::string("DIIS ") + what + " vectors must be real");
    }
    // ravel flattens an array of any shape in C order, so amplitudes and errors need not be
    // one-dimensional. The values are then copied into the returned vector.
    py::array_t<double, py::array::c_style | py::array::forcecast> d(a.attr("ravel")());
    return std::vector<double>(d.data(), d.data() + d.size());
}

// The state is kept in Python attributes of the instance. `t_hist` and `e_hist` run in parallel:
// position k in both comes from the same extrapolate call, and the weights found from the errors
// rely on that pairing.
void diis_init(py::object self, py::object max_vec, py::object start) {
    self.attr("max_vec") = max_vec;
    self.attr("start") = start;
    self.attr("t_hist") = py::list();
    self.attr("e_hist") = py::list();
}

// Records the new pair, trims the history, then derives weights from the stored errors and applies
// them to the stored amplitudes. `t_new` is returned unchanged while the history is short or when
// no weights can be found.
py::object diis_extrapolate(py::object self, py::object t_new, py::object err) {
    py::object np = collaborator("np");
    py::list t_hist = self.attr("t_hist");
    py::list e_hist = self.attr("e_hist");
    // np.array copies, so a caller that later updates its vectors in place does not alter the
    // history.
    t_hist.append(np.attr("array")(t_new));
    e_hist.append(np.attr("array")(err));
    // One removal is enough because each call adds one pair: with max_vec 8 the ninth call drops
    // the oldest. Both lists are popped together to keep them aligned.
    if (py::int_(py::len(t_hist)) > self.attr("max_vec")) {
        t_hist.attr("pop")(0);
        e_hist.attr("pop")(0);
    }
    // The pair has already been stored, so early calls still build up history. With start 2 the
    // first call returns `t_new` and the second can extrapolate. If max_vec is smaller than start,
    // this return is taken every time.
    if (py::int_(py::len(t_hist)) < self.attr("start")) return t_new;

    std::vector<std::vector<double>> errors, amps;
    for (py::handle e : e_hist) errors.push_back(real_vector(e, "error"));
    std::optional<std::vector<double>> c;
    try {
        c = cs::diis_weights(errors);
    } catch (const std::invalid_argument& ex) {
        tb::raise(PyExc_ValueError, ex.what());
    }
    if (!c) return t_new;  // singular: keep the plain update
    for (py::handle t : t_hist) amps.push_back(real_vector(t, "amplitude"));
    std::vector<double> out;
    try {
        out = cs::combine(amps, *c);
    } catch (const std::invalid_argument& ex) {
        tb::raise(PyExc_ValueError, ex.what());
    }
    // The result is a flat float64 array whatever the shape of the amplitudes, whereas the early
    // returns hand back `t_new` itself. The constructor copies from `out`, which dies here.
    return py::array_t<double>(static_cast<py::ssize_t>(out.size()), out.data());
}

// ---------------------------------------------------------------------------
// Active-space inputs
// ---------------------------------------------------------------------------

bool is_zero(py::handle v) { return py::reinterpret_borrow<py::object>(v).equal(py::int_(0)); }

// Returns (Hamiltonian, spin-orbitals, electrons), and the three must describe the same orbital
// space. With nothing frozen they are the molecule's own; otherwise the projected operator goes
// with the active counts. Each spatial orbital counts twice, so n_act 3 gives 6 spin-orbitals.
py::tuple active_hamiltonian(py::object problem) {
    if (no_frozen_orbitals(problem)) {
        return py::make_tuple(tb::dict_copy(problem.attr("hamiltonian").attr("terms")),
                              py::int_(2) * problem.attr("n_orb"), problem.attr("n_elec"));
    }
    // Imported directly rather than through `collaborator`, so rebinding the name in this module
    // does not affect this call.
    py::object downfold =
        py::module_::import("tesvar.downfold.projector").attr("downfold_to_active");
    py::object eff = downfold(tb::dict_copy(problem.attr("hamiltonian").attr("terms")), problem);
    return py::make_tuple(eff, py::int_(2) * problem.attr("n_act"), problem.attr("n_act_elec"));
}

// Cuts the active window out of the spatial `eps` and doubles each entry, which matches
// spin-orbitals 2p and 2p+1 sharing spatial orbital p. With n_core 1, n_act 2 and eps (-20, -1,
// 0.5, 2) the window is (-1, 0.5) and the result for n_so 4 is (-1, -1, 0.5, 0.5).
py::object active_orbital_energies(py::object problem, py::object n_so) {
    py::object np = collaborator("np");
    py::object extras = problem.attr("extras");
    py::object eps = py::none();
    if (tb::truthy(extras)) eps = extras.attr("get")("eps");
    if (!eps.is_none()) {
        py::object arr = np.attr("array")(eps, py::arg("dtype") = np.attr("float64"));
        py::object spatial = arr;
        if (!no_frozen_orbitals(problem)) {
            py::object lo = problem.attr("n_core");
            spatial = arr[py::slice(lo, lo + problem.attr("n_act"), py::none())];
        }
        // A Python slice past the end of an array shortens silently, so the length is checked
        // here. If `eps` covers too little of the window, the ramp below is used instead of a
        // vector that is too short.
        if (py::int_(2 * py::len(spatial)) >= n_so) {
            return np.attr("repeat")(spatial, 2)[py::slice(py::none(), n_so, py::none())];
        }
    }
    // The ramp is 0, 1, 2, ..., strictly increasing, so no two spin-orbitals share an energy.
    return np.attr("arange")(n_so, py::arg("dtype") = np.attr("float64"));
}

// ---------------------------------------------------------------------------
// Sector matrices
// ---------------------------------------------------------------------------

// The terms of a FermionOp dictionary or of an OpenFermion operator (its
// `terms`), checked for a conserved electron count.
ds::TermList term_list(py::handle op) {
    // A dictionary is read directly; another object must offer a `terms` mapping of the same
    // layout.
    py::object terms = PyDict_Check(op.ptr()) ? py::reinterpret_borrow<py::object>(op)
                                              : py::object(op.attr("terms"));
    ds::TermList out;
    for (py::handle item : terms.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        core::Term term;
        // Creators minus annihilators. a+_2 a_0 gives 1 - 1 = 0 and passes, a lone a+_2 gives 1
        // and is rejected. The empty term, a constant, has balance 0 and is kept.
        int balance = 0;
        const py::object key = kv[0];
        tb::for_each_ladder(key, [&](tb::LadderRead l, py::handle) {
            balance += l.action == 1 ? 1 : -1;
            term.push_back({l.index, l.action});
        });
        if (balance != 0) {
            tb::raise(PyExc_ValueError, "the term " + std::string(py::str(py::repr(kv[0]))) +
                      " changes the electron number; the sector cannot hold it");
        }
        out.emplace_back(std::move(term), tb::to_complex(kv[1]));
    }
    return out;
}

// Turns a dictionary or operator into the core form for the basis's number of spin-orbitals. A
// term that changes the electron number is refused by term_list before the core sees it.
ds::Operator compile(py::handle op, const cs::SectorBasis& basis) {
    ds::TermList terms = term_list(op);
    try {
        return ds::Operator(terms, basis.n_so());
    } catch (const std::invalid_argument& ex) {
        tb::raise(PyExc_ValueError, ex.what());
    }
}

cs::SparseColumns native_matrix(const ds::Operator& op, const cs::SectorBasis& basis) {
    try {
        return cs::sector_matrix(op, basis, tb::python_interrupt());
    } catch (const std::invalid_argument& ex) {
        tb::raise(PyExc_ValueError, ex.what());
    }
}

cs::SparseColumns native_matrix(py::handle op, const cs::SectorBasis& basis) {
    return native_matrix(compile(op, basis), basis);
}

// SciPy compressed-column matrix of the native one: real when every entry is.
py::object to_scipy(const cs::SparseColumns& m) {
    // The comparison is exact: a single entry with imaginary part 1e-18 makes the whole matrix
    // complex. A matrix without entries counts as real.
    bool real = true;
    for (const Complex& v : m.value) real = real && v.imag() == 0.0;
    const auto nnz = static_cast<py::ssize_t>(m.value.size());
    // Compressed-column layout: the entries of column j lie at positions indptr[j] to
    // indptr[j+1]-1 of `indices` and `data`. A 2 by 2 diagonal matrix has indices (0, 1) and
    // indptr (0, 1, 2).
    py::array_t<std::int64_t> indices(nnz), indptr(static_cast<py::ssize_t>(m.col_start.size()));
    for (py::ssize_t k = 0; k < nnz; ++k) indices.mutable_at(k) = static_cast<std::int64_t>(m.row[k]);
    for (std::size_t k = 0; k < m.col_start.size(); ++k) {
        indptr.mutable_at(static_cast<py::ssize_t>(k)) = static_cast<std::int64_t>(m.col_start[k]);
    }
    py::object data;
    if (real) {
        py::array_t<double> d(nnz);
        for (py::ssize_t k = 0; k < nnz; ++k) d.mutable_at(k) = m.value[k].real();
        data = d;
    } else {
        py::array_t<std::complex<double>> d(nnz);
        for (py::ssize_t k = 0; k < nnz; ++k) d.mutable_at(k) = m.value[k];
        data = d;
    }
    py::object csc = py::module_::import("scipy.sparse").attr("csc_matrix");
    const auto dim = static_cast<py::ssize_t>(m.dim);
    // The shape is given explicitly because SciPy would otherwise infer the row count from the
    // largest row index and lose empty rows at the bottom.
    return csc(py::make_tuple(data, indices, indptr), py::arg("shape") = py::make_tuple(dim, dim));
}

// Checks both counts as long long before they are narrowed to int. An empty sector (0 electrons)
// and a full one (n_elec equal to n_so) are both accepted.
cs::SectorBasis make_basis(long long n_so, long long n_elec) {
    if (n_so < 0 || n_so > ds::kMaxModes) {
        tb::raise(PyExc_ValueError, "at most " + std::to_string(ds::kMaxModes) +
                  " spin-orbitals are supported, not " + std::to_string(n_so));
    }
    if (n_elec < 0 || n_elec > n_so) {
        tb::raise(PyExc_ValueError, "cannot place " + std::to_string(n_elec) + " electrons on " +
                  std::to_string(n_so) + " spin-orbitals");
    }
    try {
        return cs::SectorBasis(static_cast<int>(n_so), static_cast<int>(n_elec));
    } catch (const std::length_error& ex) {
        tb::raise(PyExc_ValueError, ex.what());
    }
}

// The matrix of `op` in the sector of n_elec electrons on n_so spin-orbitals,
// in the basis that puts the reference (spin-orbitals 0..n_elec-1) first and
// then the excited determinants by rank: the basis OpenFermion's
// number-preserving builder uses for that reference.
py::object sector_matrix(py::object op, py::object n_so, py::object n_elec) {
    // The basis can be local because to_scipy copies the matrix into NumPy arrays of its own.
    cs::SectorBasis basis = make_basis(tb::to_ll(n_so, "n_so"), tb::to_ll(n_elec, "n_elec"));
    return to_scipy(native_matrix(op, basis));
}

// ---------------------------------------------------------------------------
// Reference residual solve
// ---------------------------------------------------------------------------

py::object as_fermion_operator(py::object h) {
    py::object FermionOperator = py::module_::import("openfermion").attr("FermionOperator");
    // The same object is returned, not a copy, so the caller shares it with whoever passed it in.
    if (!PyDict_Check(h.ptr())) return h;
    py::object op = FermionOperator();
    py::dict terms;
    tb::for_each_term(h, [&](py::handle term, py::handle coefficient) {
        terms[term] = py::cast(tb::to_complex(coefficient));
    });
    op.attr("terms") = terms;
    return op;
}

// `pattern` must consume exactly one double. With "%.3e", 0.000123456 becomes 1.235e-04; text
// beyond 63 characters would be cut.
std::string format_number(double x, const char* pattern) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, x);
    return buf;
}

// The pool as the native solve walks it: entries from the module's
// _enumerate_pool, generators from its _tau_operator and OpenFermion's
// hermitian_conjugated, compiled on the sector's spin-orbitals.
class PythonPool final : public cs::GeneratorPool {
public:
    // `basis` is kept by reference and must outlive the pool. `entries` may be any iterable, and
    // it is consumed by a single walk.
    PythonPool(py::object tau_of, py::object hermitian_conjugated, py::object entries,
               bool unitary, const cs::SectorBasis& basis)
        : tau_of_(std::move(tau_of)),
          hermitian_conjugated_(std::move(hermitian_conjugated)),
          iter_(py::iter(entries)),
          unitary_(unitary),
          basis_(basis) {}

    // Returns the entry as core indices and also keeps the Python originals, because generator()
    // passes those to `_tau_operator`.
    std::optional<cs::Excitation> next() override {
        py::object entry = py::reinterpret_steal<py::object>(PyIter_Next(iter_.ptr()));
        if (!entry) {
            // PyIter_Next returns null both at the end and on failure. Without this check an
            // exception inside the Python iterator would look like a normal end and leave a
            // truncated pool.
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
        py::tuple ov = py::reinterpret_borrow<py::tuple>(entry);
        occ_ = ov[0];
        vir_ = ov[1];
        return cs::Excitation{index_tuple(occ_), index_tuple(vir_)};
    }

    // Builds the generator of the entry last returned by next(), so it must be called before the
    // walk moves on. Keeping it separate lets the caller judge an entry by its indices before
    // paying for the operator.
    ds::Operator generator() override {
        py::object tau = tau_of_(occ_, vir_);
        // The unitary form takes tau - tau^dagger, for example a+_2 a_0 - a+_0 a_2 for occ (0) and
        // vir (2). It is anti-Hermitian, so its exponential is unitary; the other form uses bare
        // tau.
        py::object gen = unitary_ ? py::object(tau - hermitian_conjugated_(tau)) : tau;
        return compile(gen, basis_);
    }

private:
    py::object tau_of_;
    py::object hermitian_conjugated_;
    py::iterator iter_;
    bool unitary_;
    const cs::SectorBasis& basis_;
    py::object occ_, vir_;
};

std::vector<double> orbital_energies(py::handle obj) {
    py::array_t<double, py::array::c_style | py::array::forcecast> eps(
        py::reinterpret_borrow<py::object>(obj));
    // A scalar or a matrix is refused rather than flattened, since flattening would pair energies
    // with the wrong orbitals.
    if (eps.ndim() != 1) {
        tb::raise(PyExc_ValueError, "the orbital energies must be one-dimensional, not " +
                  std::to_string(eps.ndim()) + "-dimensional");
    }
    return std::vector<double>(eps.data(), eps.data() + eps.size());
}

// Reads the active problem, builds its sector matrix, screens the pool into generators and hands
// both to the core solver. One basis serves the Hamiltonian and the generators, so their matrices
// index the same determinants. The helpers are looked up through `collaborator` at call time, so a
// rebound name takes effect.
py::tuple numpy_reference_sotran(py::object problem, py::object hermitian_obj,
                                 py::object pool_kind, py::object max_iter_obj,
                                 py::object res_tol_obj) {
    py::object hermitian_conjugated =
        py::module_::import("openfermion").attr("hermitian_conjugated");
    const bool hermitian = tb::truthy(hermitian_obj);

    py::tuple active = py::tuple(collaborator("_active_hamiltonian")(problem));
    // `_active_hamiltonian` can be replaced, so the size of its result is checked before it is
    // indexed.
    if (active.size() != 3) tb::raise(PyExc_ValueError, "_active_hamiltonian must return 3 values");
    py::object H_active = active[0];
    const long long n_so = tb::to_ll(active[1], "n_so");
    const long long n_elec = tb::to_ll(active[2], "n_elec");
    const cs::SectorBasis basis = make_basis(n_so, n_elec);

    const cs::SparseColumns H =
        native_matrix(collaborator("_as_fermion_operator")(H_active), basis);
    const std::vector<double> eps =
        orbital_energies(collaborator("_active_orbital_energies")(problem, active[1]));

    core::Interrupt interrupt = tb::python_interrupt();
    cs::Generators gens;
    {
        py::object tau_of = collaborator("_tau_operator");
        py::object entries = collaborator("_enumerate_pool")(active[1], active[2], pool_kind);
        // The pool lives only in this block: once screening ends its Python references are
        // dropped, while the generators in `gens` stay for the solve.
        PythonPool pool(tau_of, hermitian_conjugated, entries, hermitian, basis);
        try {
            gens = cs::screen_pool(pool, basis, eps, hermitian, interrupt);
        } catch (const std::invalid_argument& ex) {
            // Exceptions raised by Python code during the walk are of another type and pass these
            // handlers with their own class intact.
            tb::raise(PyExc_ValueError, ex.what());
        } catch (const std::out_of_range& ex) {
            tb::raise(PyExc_IndexError, ex.what());
        }
    }

    cs::SolveOptions options;
    options.unitary = hermitian;
    // Without generators there are no amplitudes to iterate on, so the two limits are not read and
    // even unusable values raise nothing. The solver is still called and supplies the energy.
    if (!gens.empty()) {
        options.max_iter = tb::to_ll(max_iter_obj, "max_iter");
        options.res_tol = tb::to_float(res_tol_obj, "res_tol");
    }
    const cs::SolveResult res = cs::solve_residuals(H, gens, options, interrupt);
    // Missing convergence gives a warning, not an exception; the last energy and residual are
    // still returned, and callers can judge them by the residual.
    if (!res.converged) {
        // A negative limit is reported as 0 iterations: max_iter -5 reads "in 0 iterations".
        tb::warn("sotran did not converge in " + std::to_string(std::max(options.max_iter, 0LL)) +
                 " iterations: the residual norm " + format_number(res.residual, "%.3e") +
                 " is not below sotran_res_tol = " + format_number(options.res_tol, "%g") +
                 "; the energy may be inaccurate");
    }
    return py::make_tuple(py::float_(res.energy), py::int_(res.iterations),
                          py::float_(res.residual));
}

}  // namespace

// Both counts must be zero: n_core 0 with n_vir 2 still sends the problem through the projection.
bool no_frozen_orbitals(py::handle problem) {
    return is_zero(problem.attr("n_core")) && is_zero(problem.attr("n_vir"));
}

// The underscore names are also the keys that numpy_reference_sotran passes to `collaborator`, so
// renaming one here means changing the lookup there too.
void bind_solver(py::module_& m) {
    // pybind11 can convert the return value of `_enumerate_pool` only once this class is
    // registered.
    py::class_<PoolIterator>(m, "_PoolIterator", "Lazy walk over an excitation pool.")
        .def("__iter__", [](py::object self) { return self; }, tb::native_call)
        .def("__next__", &PoolIterator::next, tb::native_call);

    m.def("_enumerate_pool", &enumerate_pool, py::arg("n_so"), py::arg("n_elec"),
          py::arg("pool_kind"),
          "Lazily yields the pool entries (occ, vir) for n_elec electrons on n_so "
          "spin-orbitals: kind \"gsd\", \"d\", or singles and doubles for anything else.",
          tb::native_call);
    m.def("_sz_conserving", &sz_conserving, py::arg("occ"), py::arg("vir"),
          "True when occ and vir hold equally many even (spin-up) indices.", tb::native_call);
    m.def("_tau_operator", &tau_operator, py::arg("occ"), py::arg("vir"),
          "The bare excitation a+_vir... a_occ... as an OpenFermion FermionOperator.",
          tb::native_call);
    m.def("_apply_exp", &apply_exp, py::arg("Sg"), py::arg("t"), py::arg("state"),
          py::arg("hermitian"), "exp(t*Sg) applied to state by its closed form.", tb::native_call);
    m.def("_apply_ansatz", &apply_ansatz, py::arg("Sgs"), py::arg("amps"), py::arg("state"),
          py::arg("hermitian"), "U(amps) applied to state; the last factor acts first.",
          tb::native_call);
    m.def("_apply_ansatz_dagger", &apply_ansatz_dagger, py::arg("Sgs"), py::arg("amps"),
          py::arg("state"), py::arg("hermitian"),
          "The inverse of U(amps) applied to state (U^dagger in the unitary form).",
          tb::native_call);

    py::object object_type = py::module_::import("builtins").attr("object");
    // pybind11 treats a function named __init__ as a constructor of its own
    // classes; this one initialises a plain Python class, so it is built under
    // another name and stored as __init__.
    py::cpp_function init(&diis_init, py::name("_diis_init"), py::arg("self"),
                          py::arg("max_vec") = 8, py::arg("start") = 2, tb::native_call);
    tb::ClassBuilder(m, "_DIIS", py::handle(object_type))
        .doc("DIIS extrapolation over a sliding history of amplitude and error vectors.")
        .attr("__init__", tb::ClassBuilder::instance_method(init))
        .method("extrapolate", &diis_extrapolate, py::arg("self"), py::arg("t_new"),
                py::arg("err"))
        .build();

    m.def("_active_hamiltonian", &active_hamiltonian, py::arg("problem"),
          "(active Hamiltonian, spin-orbitals, electrons) of the problem's active window.",
          tb::native_call);
    m.def("_active_orbital_energies", &active_orbital_energies, py::arg("problem"),
          py::arg("n_so"), "One orbital energy per active spin-orbital (a ramp without eps).",
          tb::native_call);
    m.def("_as_fermion_operator", &as_fermion_operator, py::arg("h"),
          "A FermionOperator holding the dictionary's terms as given (no normal ordering); "
          "anything else is returned unchanged.", tb::native_call);
    m.def("_sector_matrix", &sector_matrix, py::arg("op"), py::arg("n_so"), py::arg("n_elec"),
          "Sparse matrix of op in the fixed-electron-number sector, reference at index 0.",
          tb::native_call);
    // Everything after `problem` must be passed by keyword, which keeps the two limits and the two
    // form settings from being swapped by position.
    m.def("_numpy_reference_sotran", &numpy_reference_sotran, py::arg("problem"), py::kw_only(),
          py::arg("hermitian"), py::arg("pool_kind"), py::arg("max_iter"), py::arg("res_tol"),
          "Projective residual solve on the active state vector: (energy, iterations, residual).",
          tb::native_call);
}

}  // namespace tesvar::modules::sotran

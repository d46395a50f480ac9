"""DALVENE: generator terms and seeds, the projective residual iteration (with
its determinant residual, warnings and errors), the run's options and calls,
and exact cross-checks (H2 against PySCF FCI, a four-electron model against
the exact projective equations)."""

import math
import types
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import tesvar.core.amplitudes as amplitudes
from _oracles import pyscf_fci
from _pairing_model import dense_residuals, model_generators, model_problem
from _problems import H2, problem
from tesvar.backends.base import TransformTooLarge
from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel
from tesvar.input.keywords import Calculation
from tesvar.methods import dalvene
from tesvar.methods.base import Method, Result

NAN = float("nan")
TAU = ((10, 1), (13, 1), (0, 0), (3, 0))
TAU_DAG = ((3, 1), (0, 1), (13, 0), (10, 0))


# ------------------------------------------------------------ generator terms

@pytest.mark.parametrize("A, occ, expected", [
    ({TAU: 1 + 0j, TAU_DAG: -1 + 0j}, {0, 1, 2, 3}, TAU),
    ({TAU_DAG: -1 + 0j, TAU: 1 + 0j}, {0, 1, 2, 3}, TAU),              # found in any position
    ({(): 1.0, ((2, 0), (3, 0)): 1.0, ((5, 1), (4, 0)): 1.0}, {0, 1}, ((5, 1), (4, 0))),
    ({((5, 1), (1, 1)): 1.0, ((6, 1),): 1.0, ((7, 1),): 1.0}, {0, 1}, ((6, 1),)),  # first wins
    ({TAU_DAG: 1.0}, {0, 1, 2, 3}, None),
    ({}, set(), None),
    ([((4, 1), (0, 0))], {0}, ((4, 1), (0, 0))),                       # any iterable of terms
])
def test_excitation_term(A, occ, expected):
    got = dalvene._excitation_term(A, occ)
    assert got == expected
    if expected is not None:
        assert any(got is key for key in A)                            # the key object itself


def test_excitation_term_refusals():
    class S(set):
        pass
    for bad in (frozenset({0}), S({0}), None, [0]):
        with pytest.raises(TypeError, match="occ"):
            dalvene._excitation_term({TAU: 1.0}, bad)
    with pytest.raises(ValueError, match="unpack"):
        dalvene._excitation_term({((1, 1, 0),): 1.0}, set())


def test_amplitude_lookup_holds_t2_on_the_pool_layout(monkeypatch):
    t2 = np.arange(1, 17, dtype=float).reshape(2, 2, 2, 2) * 1e-2
    kinds = []
    monkeypatch.setattr(amplitudes, "compute_t2", lambda p, kind: kinds.append(kind) or t2)
    lookup = dalvene._amplitude_lookup(None, "ccd_screened")
    assert kinds == ["ccd_screened"] and len(lookup) == 16
    first = next(iter(lookup))
    assert first == ((4, 1), (5, 1), (0, 0), (1, 0))
    # The amplitude itself, not twice it: -t2 is the seed on tau.
    for (i, j, a, b), v in np.ndenumerate(t2):
        key = ((2 * (2 + a), 1), (2 * (2 + b) + 1, 1), (2 * i, 0), (2 * j + 1, 0))
        assert lookup[key] == v and type(lookup[key]) is float
    assert dalvene._amplitude_lookup(None, "all_doubles") == {} and kinds == ["ccd_screened"]
    class K(str):
        pass
    for bad in (None, K("ccd_screened")):
        with pytest.raises(TypeError, match="kind"):
            dalvene._amplitude_lookup(None, bad)


def test_seed_is_the_first_order_unitary_amplitude():
    """On H2 (two electrons, CCSD exact) the seed -t2 on tau is within a
    fraction of a percent of the converged projective amplitude; twice it
    would be twice too large."""
    p = problem(H2, "sto-3g", 0, 1)
    pool = amplitudes.screened_doubles_pool(p, kind="ccsd_screened", tol=0.0)
    lookup = dalvene._amplitude_lookup(p, "ccsd_screened")
    excit = [dalvene._excitation_term(A, p.occupied) for A in pool]
    seed = np.array([-lookup[e] for e in excit])
    theta, history, _ = dalvene._projective_solve(p, Tomrel(), pool, excit, p.occupied, seed, 1e-8)
    assert history[-1] < 1e-8
    assert theta == pytest.approx(seed, rel=0.01)
    assert history[0] < 1e-3


@pytest.mark.parametrize("gens, coeffs, expected", [
    ([{TAU: 1 + 0j, TAU_DAG: -1 + 0j}], [0.5], {TAU: 0.5 + 0j, TAU_DAG: -0.5 + 0j}),
    ([{TAU: 1.0}, {TAU: 1.0}], [0.25, 0.5], {TAU: 0.75}),            # shared term adds
    ([{TAU: 1.0}, {TAU_DAG: 1.0}], [0.0, -0.0], {}),                  # zeros skipped
    ([{TAU: 1.0}, {TAU: 1.0}], [1e-14, 0.0], {}),                      # exactly 1e-14 dropped
    ([{TAU: 1.0}], [1.1e-14], {TAU: 1.1e-14}),
    ([{TAU: 1.0}, {TAU: -1.0}], [0.3, 0.3], {}),                       # cancels
    ([{TAU: 1.0}], [NAN], {}),                                         # NaN cut at the end
    ([{TAU: 1.0}, {TAU_DAG: 1.0}], [2.0], {TAU: 2.0}),                 # beyond coeffs ignored
    ([{TAU: 1.0}], np.array([0.5, 7.0]), {TAU: 0.5}),
])
def test_combine(gens, coeffs, expected):
    got = dalvene._combine(gens, coeffs)
    assert got == expected and list(got) == list(expected)


class _CountingKernel(types.ModuleType):
    """The CPU backend's kernel module, counting lookups of its commutator: the
    native series looks it up once per transform, the dictionary path once
    more for every commutator it forms."""

    lookups = 0

    def __getattribute__(self, name):
        if name == "fast_comm":
            type(self).lookups += 1
        return super().__getattribute__(name)


@pytest.mark.parametrize("coeffs", [
    np.array([0.31, -0.07]),
    [np.float64(0.31), np.float64(-0.07)],
    [np.complex128(0.31), np.float64(-0.07)],
    [0.31, -0.07],
], ids=["array", "float64 scalars", "mixed scalars", "floats"])
def test_combined_generator_takes_the_native_series(monkeypatch, coeffs):
    import tesvar.backends.tomrel as tomrel

    gens = [{TAU: 1 + 0j, TAU_DAG: -1 + 0j}, {TAU: 0.5, ((11, 1), (2, 0)): 1.0}]
    sigma = dalvene._combine(gens, coeffs)
    # plain numbers, with the very values NumPy's arithmetic gives
    assert all(type(v) in (complex, float) for v in sigma.values())
    want = {TAU: coeffs[0] * (1 + 0j) + coeffs[1] * 0.5, TAU_DAG: coeffs[0] * (-1 + 0j),
            ((11, 1), (2, 0)): coeffs[1] * 1.0}
    assert {k: complex(v) for k, v in sigma.items()} == {k: complex(v) for k, v in want.items()}
    assert all(np.signbit(complex(sigma[k]).imag) == np.signbit(complex(want[k]).imag)
               for k in want)

    h = {((0, 1), (0, 0)): -1.0, ((3, 1), (0, 0)): 0.2, ((0, 1), (3, 0)): 0.2,
         ((13, 1), (10, 1), (3, 0), (0, 0)): 0.1}
    monkeypatch.setattr(_CountingKernel, "lookups", 0)
    monkeypatch.setattr(tomrel._kernel, "__class__", _CountingKernel)
    Tomrel().similarity_transform(h, sigma, n_comm=4, max_body=None)
    assert _CountingKernel.lookups == 1


def test_combine_and_adjoint_refusals():
    for bad in ((), None):
        with pytest.raises(TypeError, match="gens"):
            dalvene._combine(bad, [1.0])
    for bad in ([(1, 1)], None):
        with pytest.raises(TypeError, match="term"):
            dalvene._adjoint_term(bad)
    with pytest.raises(TypeError, match="excit_term"):
        dalvene._mp_denominator(list(TAU), np.zeros(8))


def test_adjoint_term():
    assert dalvene._adjoint_term(TAU) == {TAU_DAG: 1 + 0j}
    assert dalvene._adjoint_term(()) == {(): 1 + 0j}
    (adj,) = dalvene._adjoint_term(TAU)
    assert dalvene._adjoint_term(adj) == {TAU: 1 + 0j}
    assert type(dalvene._adjoint_term(TAU)[TAU_DAG]) is complex


def test_mp_denominator():
    eps = np.array([-2.0, -1.5, -1.0, -0.5, 0.1, 0.3, 0.7, 1.1])
    assert dalvene._mp_denominator(TAU, eps) == eps[5] + eps[6] - eps[0] - eps[1]
    assert dalvene._mp_denominator((), eps) == 0.0
    assert type(dalvene._mp_denominator((), eps)) is float
    with pytest.raises(IndexError):
        dalvene._mp_denominator(((20, 1),), eps)


# ------------------------------------------------------- residual iteration

class Recorder:
    """Backend stand-in: the CPU backend with recorded calls. Its Hartree-Fock
    value must never be asked for: the residual is the determinant projection."""

    name = "recorder"

    def __init__(self, problem=None):
        self._inner = Tomrel()
        self._terms = None if problem is None else problem.hamiltonian.terms
        self.calls = []

    def similarity_transform(self, h, generator, *, n_comm, max_body):
        self.calls.append(("similarity_transform", h is self._terms, len(generator), n_comm, max_body))
        return self._inner.similarity_transform(h, generator, n_comm=n_comm, max_body=max_body)

    def multiply(self, a, b):
        self.calls.append(("multiply",))
        return self._inner.multiply(a, b)

    def hf_expectation(self, h, occ):
        raise AssertionError("the residual must not depend on the Hartree-Fock value convention")


@pytest.fixture(scope="module")
def model():
    p = model_problem(pairs_only=True)
    gens, taus = model_generators(pairs_only=True)
    return p, gens, taus


def _solve(model, backend, theta=None, tol=1e-8, **kw):
    p, gens, taus = model
    theta = np.zeros(len(gens)) if theta is None else theta
    return dalvene._projective_solve(p, backend, gens, taus, p.occupied, theta, tol, **kw)


@pytest.mark.parametrize("backend", [Heskin(), Tomrel(), Recorder()], ids=["openfermion", "cpu", "recorder"])
def test_residual_iteration_reaches_the_exact_projective_solution(model, backend):
    p, gens, taus = model
    theta, history, last = _solve(model, backend, n_comm=4)
    assert history[-1] < 1e-8 and last == len(history)
    assert all(b < a for a, b in zip(history, history[1:]))
    # Against the exact (untruncated) similarity transform from dense matrices:
    # every <mu|H-bar|HF> vanishes, not only the backend's own measure.
    assert np.abs(dense_residuals(p, taus, np.zeros(len(taus)))).max() > 0.05
    assert np.abs(dense_residuals(p, taus, theta)).max() < 1e-7


def test_residual_iteration_edges(model):
    p, gens, taus = model
    theta0 = np.full(len(gens), 0.01)
    backend = Recorder()
    theta, history, last = _solve(model, backend, theta=theta0, max_iter=0)
    assert (list(theta), history, last) == (list(theta0), [], 0) and theta is not theta0
    assert backend.calls == []
    # a first norm below tol: the input amplitudes, one norm, one iteration
    theta, history, last = _solve(model, backend, theta=theta0, tol=10.0)
    assert list(theta) == list(theta0) and len(history) == 1 and last == 1
    # damping 0 leaves the amplitudes alone and runs to max_iter, with a warning
    with pytest.warns(RuntimeWarning, match=r"max_iter=3 without reaching tol=1e-08 \(last residual norm"):
        theta, history, last = _solve(model, backend, theta=theta0, damping=0.0, max_iter=3)
    assert list(theta) == list(theta0) and last == 3 and len(set(history)) == 1
    assert list(theta0) == [0.01] * len(gens)     # the caller's array is never changed
    # damping 0.5 halves the first step
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        one, _, _ = _solve(model, Tomrel(), theta=theta0, max_iter=1, tol=-1.0)
        half, _, _ = _solve(model, Tomrel(), theta=theta0, max_iter=1, tol=-1.0, damping=0.5)
    assert np.allclose(half - theta0, 0.5 * (one - theta0), atol=1e-15)
    with pytest.raises(TypeError, match="max_iter"):
        _solve(model, backend, max_iter="three")
    with pytest.raises(KeyError):
        dalvene._projective_solve(SimpleNamespace(extras={}, hamiltonian=p.hamiltonian), backend,
                                  gens, taus, p.occupied, theta0, 1e-6)


def test_a_non_finite_residual_raises(model):
    p, gens, taus = model
    backend = Recorder()
    for bad in (NAN, math.inf):
        theta = np.full(len(gens), 0.01)
        theta[1] = bad
        with pytest.raises(RuntimeError, match="not finite"):
            _solve(model, backend, theta=theta)
    # a transform that overflowed: the residual is not finite
    class Overflowing(Recorder):
        def multiply(self, a, b):
            return {(): complex(math.inf, 0.0), ((1, 1), (1, 0)): complex(-math.inf, 0.0)}

    with pytest.raises(RuntimeError, match=r"residual is not finite \(norm nan at iteration 1\)"):
        _solve(model, Overflowing(), theta=np.full(len(gens), 0.01))


# ------------------------------------------------------------------ the run

def _fake_pool(monkeypatch, record=None):
    p = model_problem(pairs_only=True)
    gens, taus = model_generators(pairs_only=True)
    # one entry without an excitation term: counted in the pool, not seeded
    pool = [dict(g) for g in gens] + [{((0, 1), (1, 0)): 1.0}]

    def screened_doubles_pool(problem, *, kind, tol):
        if record is not None:
            record.append(("pool", kind, tol))
        return pool

    def amplitude_lookup(problem, kind):
        if record is not None:
            record.append(("lookup", kind))
        return {t: 0.01 * (k + 1) for k, t in enumerate(taus)}

    monkeypatch.setattr(dalvene, "screened_doubles_pool", screened_doubles_pool)
    monkeypatch.setattr(dalvene, "_amplitude_lookup", amplitude_lookup)
    return p, gens


def test_run_records_calls_and_observables(monkeypatch):
    record = []
    p, gens = _fake_pool(monkeypatch, record)
    backend = Recorder(p)
    r = dalvene.DALVENE({"pool_tol": 0.5, "dalvene_residual_tol": 1e-7}).run(p, backend)
    assert record == [("pool", "mp2_screened", 0.5), ("lookup", "mp2_screened")]
    transforms = [c for c in backend.calls if c[0] == "similarity_transform"]
    # every iteration and the final fold: a copy of H, no body-rank limit, 6 commutators
    assert len(transforms) == r.observables["projective_iterations"] + 1
    assert all(c[1] is False and c[3] == 6 and c[4] is None for c in transforms)
    assert type(r) is Result and r.method == "dalvene" and r.backend == "recorder"
    assert list(r.observables) == ["pool_size", "n_amplitudes", "seed_norm", "theta_norm",
                                   "projective_iterations", "residual_history", "final_residual"]
    obs = r.observables
    assert (obs["pool_size"], obs["n_amplitudes"]) == (len(gens) + 1, len(gens))
    assert obs["seed_norm"] == pytest.approx(0.01 * math.sqrt(1 + 4 + 9 + 16))
    assert obs["final_residual"] == obs["residual_history"][-1] < 1e-7
    assert all(type(x) is float for x in obs["residual_history"])
    assert type(r.energy) is float and r.reference_energy == p.e_ref
    assert issubclass(dalvene.DALVENE, Method) and dalvene.DALVENE.name == "dalvene"


@pytest.mark.parametrize("order, error", [
    (None, None), (2, None), ("2", None), (2.9, None),
    (3, "3"), (3.5, "3.5"), (True, "True"),
])
def test_order_option(monkeypatch, order, error):
    p, _ = _fake_pool(monkeypatch)
    opts = {"pool_tol": 0.0, "solve_fci": False}
    if order is not None:
        opts["dalvene_order"] = order
    if error is None:
        assert dalvene.DALVENE(opts).run(p, Recorder(p)).energy is None
    else:
        backend = Recorder(p)
        with pytest.raises(NotImplementedError) as exc:
            dalvene.DALVENE(opts).run(p, backend)
        assert str(exc.value) == ("DALVENE v0.1 supports doubles only (dalvene_order=2); "
                                  "got dalvene_order=" + error)
        assert backend.calls == []


@pytest.mark.parametrize("tol", [None, 0, 0.0, -1e-6, NAN, False, ""])
def test_no_residual_iteration_without_a_positive_tolerance(monkeypatch, tol):
    p, _ = _fake_pool(monkeypatch)
    backend = Recorder(p)
    opts = {"pool_tol": 0.0} if tol is None else {"pool_tol": 0.0, "dalvene_residual_tol": tol}
    r = dalvene.DALVENE(opts).run(p, backend)
    obs = r.observables
    assert (obs["projective_iterations"], obs["residual_history"], obs["final_residual"]) == (0, [], None)
    assert obs["theta_norm"] == obs["seed_norm"]
    assert [c[0] for c in backend.calls] == ["similarity_transform"]


def test_solve_fci_false_skips_the_diagonalisation(monkeypatch):
    p, _ = _fake_pool(monkeypatch)

    def no_fci(*args):
        raise AssertionError("fci_energy called")

    monkeypatch.setattr(dalvene, "fci_energy", no_fci)
    r = dalvene.DALVENE({"pool_tol": 0.0, "solve_fci": False}).run(p, Recorder(p))
    assert r.energy is None and len(r.effective_hamiltonian) > 0


@pytest.mark.parametrize("pool, error, text", [
    ([], RuntimeError, "DALVENE generator pool is empty"),
    ([{((0, 1), (1, 0)): 1.0}], RuntimeError, "DALVENE: no external excitation generators in the pool"),
])
def test_run_refusals(monkeypatch, pool, error, text):
    p = model_problem(pairs_only=True)
    monkeypatch.setattr(dalvene, "screened_doubles_pool", lambda problem, kind, tol: pool)
    monkeypatch.setattr(dalvene, "_amplitude_lookup", lambda problem, kind: {})
    with pytest.raises(error, match=text):
        dalvene.DALVENE({"pool_tol": 0.0}).run(p, Recorder(p))
    with pytest.raises(KeyError, match="pool_tol"):
        dalvene.DALVENE({}).run(p, Recorder(p))


class OutOfMemory(Recorder):
    """The CPU backend, failing the similarity transform of the given call."""

    def __init__(self, problem, error, at):
        super().__init__(problem)
        self.error, self.at = error, at

    def similarity_transform(self, h, generator, *, n_comm, max_body):
        if len(self.calls) == self.at:
            self.calls.append(("failed",))
            raise self.error
        return super().similarity_transform(h, generator, n_comm=n_comm, max_body=max_body)


TOO_LARGE = ("the similarity transform would need about 54.2 GiB of memory (1526971 terms "
             "after 1 of 6 nested commutators), more than the 10.4 GiB available")


@pytest.mark.parametrize("error, kind, said", [
    (TransformTooLarge(TOO_LARGE), TransformTooLarge, TOO_LARGE),
    (MemoryError("std::bad_alloc"), MemoryError, "std::bad_alloc"),
    (MemoryError(), MemoryError, "no memory left"),
], ids=["refused", "bad-alloc", "bare"])
@pytest.mark.parametrize("at", [0, "final"], ids=["iteration", "final-fold"])
def test_memory_running_out_names_the_options_that_shrink_the_fold(monkeypatch, error, kind,
                                                                   said, at):
    p, _ = _fake_pool(monkeypatch)
    opts = {"pool_tol": 0.25, "dalvene_bch_order": 4, "dalvene_residual_tol": 1e-7}
    if at == "final":   # no residual iteration: the one transform is the final fold
        opts["dalvene_residual_tol"] = 0.0
        at = 0
    with pytest.raises(MemoryError) as exc:
        dalvene.DALVENE(opts).run(p, OutOfMemory(p, error, at))
    assert type(exc.value) is kind and exc.value.__cause__ is error
    assert str(exc.value) == (
        f"DALVENE: {said}; lower dalvene_bch_order (now 4), raise pool_tol (now 0.25) or widen "
        f"the active window (now n_act {p.n_act}, n_act_elec {p.n_act_elec}) so that fewer "
        "doubles are folded")


def test_memory_running_out_after_the_transform_is_reported_the_same(monkeypatch):
    p, _ = _fake_pool(monkeypatch)

    def downfold(hbar, problem):
        raise MemoryError

    monkeypatch.setattr(dalvene, "downfold_to_active", downfold)
    with pytest.raises(MemoryError, match=r"^DALVENE: no memory left; lower dalvene_bch_order "
                                          r"\(now 6\)"):
        dalvene.DALVENE({"pool_tol": 0.0}).run(p, Recorder(p))
    # Other failures pass through as they are.
    monkeypatch.setattr(dalvene, "downfold_to_active", lambda hbar, problem: {}[0])
    with pytest.raises(KeyError):
        dalvene.DALVENE({"pool_tol": 0.0}).run(p, Recorder(p))


def test_all_doubles_seeds_zero_and_folds_by_the_zero_generator():
    p = problem(H2, "sto-3g", 0, 1)
    backend = Recorder(p)
    r = dalvene.DALVENE({"pool_tol": 0.0, "generator_pool": "all_doubles"}).run(p, backend)
    assert r.observables["seed_norm"] == 0.0 and r.observables["theta_norm"] == 0.0
    assert backend.calls == [("similarity_transform", False, 0, 6, None)]
    assert r.energy == pytest.approx(p.e_ref, abs=1e-10)   # one active orbital: nothing folded


# -------------------------------------------------------- against exact results

@pytest.fixture(scope="module")
def h2_fci():
    return pyscf_fci(H2)


@pytest.mark.parametrize("backend", [Heskin(), Tomrel()], ids=["openfermion", "cpu"])
def test_h2_one_active_orbital_reaches_fci(h2_fci, backend):
    p = problem(H2, "sto-3g", 0, 1)
    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1},
                                  {"method": "dalvene", "pool_tol": 0.0,
                                   "dalvene_residual_tol": 1e-7}, {}).rem
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = dalvene.DALVENE(rem).run(p, backend)
    assert r.observables["projective_iterations"] > 1
    assert r.observables["final_residual"] < 1e-7
    assert r.energy == pytest.approx(h2_fci, abs=1e-7)


@pytest.mark.parametrize("backend", [Heskin(), Tomrel()], ids=["openfermion", "cpu"])
def test_h2_seed_alone_lies_below_the_reference_at_fci(h2_fci, backend):
    # Without the residual iteration the fold carries run()'s own seed, -t2:
    # for two electrons that is (to first order) the exact rotation, while a
    # seed of the wrong sign or size would leave the energy near the reference.
    p = problem(H2, "sto-3g", 0, 1)
    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1},
                                  {"method": "dalvene", "pool_tol": 0.0,
                                   "dalvene_residual_tol": 0.0}, {}).rem
    r = dalvene.DALVENE(rem).run(p, backend)
    assert r.observables["projective_iterations"] == 0
    assert r.energy < p.e_ref - 0.015
    assert r.energy == pytest.approx(h2_fci, abs=1e-6)


# No commutator leaves the amplitudes unused: the residuals are the bare
# Hamiltonian's whatever the iteration does, and the energy is that of the
# unfolded window (here the RHF energy, with one active orbital), which the run
# must say.
@pytest.mark.parametrize("n_comm", [0, -3, 1])
def test_a_transform_without_commutators_is_named(n_comm):
    p = problem(H2, "sto-3g", 0, 1)
    opts = {"pool_tol": 0.0, "dalvene_residual_tol": 1e-7, "dalvene_bch_order": n_comm}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = dalvene.DALVENE(opts).run(p, Tomrel())
    said = [str(w.message) for w in caught if "dalvene_bch_order" in str(w.message)]
    if n_comm >= 1:
        assert said == []
        return
    assert said == [f"dalvene: dalvene_bch_order = {n_comm} takes no commutator: the amplitudes "
                    "are not applied (the residuals do not depend on them) and the energy is "
                    "that of the unfolded Hamiltonian on the active space"]
    assert caught[0].category is RuntimeWarning  # the first word the run says
    assert r.energy == pytest.approx(p.e_ref, abs=1e-10)

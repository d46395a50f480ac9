"""Pardine: the bare doubles cluster operator, the non-Hermitian ground energy
(dense, Arnoldi and the fall-back after a failed search), the non-Hermiticity
measure, the run's options and calls, and H2 against PySCF FCI."""

import math
from types import SimpleNamespace

import numpy as np
import openfermion as of
import pytest
import scipy.sparse.linalg

from _oracles import pyscf_fci
from _problems import H2, problem
from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel
from tesvar.methods import pardine
from tesvar.methods.base import Method, Result

NAN = float("nan")
NOTE = ("effective Hamiltonian is NON-Hermitian (CCSD similarity transform); energy from "
        "scipy.sparse.linalg.eigs (smallest real part), not eigsh.")


def _fake_t2(monkeypatch, t2):
    calls = []

    def compute_t2(problem, kind):
        calls.append(kind)
        return t2

    monkeypatch.setattr(pardine, "compute_t2", compute_t2)
    return calls


def _term(i, j, a, b, n_occ):
    return ((2 * (n_occ + a), 1), (2 * (n_occ + b) + 1, 1), (2 * j + 1, 0), (2 * i, 0))


# ------------------------------------------------------------ cluster operator

def test_cluster_operator_is_the_pyscf_t2_on_its_own_layout(monkeypatch):
    t2 = (np.arange(16, dtype=float).reshape(2, 2, 2, 2) - 7.5) * 1e-3
    _fake_t2(monkeypatch, t2)
    T = pardine._cluster_operator_t2(None, kind="ccsd_screened", tol=0.0)
    assert list(T) == [_term(i, j, a, b, 2) for i in range(2) for j in range(2)
                       for a in range(2) for b in range(2)]
    assert all(type(c) is complex and c == complex(t2[k]) for k, c in zip(np.ndindex(t2.shape), T.values()))
    # The same operator as PySCF's T2 = sum t2 a+_a a+_b a_j a_i (no adjoint, no factor 2)
    ref = of.FermionOperator()
    for (i, j, a, b), v in np.ndenumerate(t2):
        ref += of.FermionOperator(_term(i, j, a, b, 2), v)
    got = of.FermionOperator()
    got.terms = dict(T)
    assert (of.normal_ordered(got) - of.normal_ordered(ref)).induced_norm() < 1e-15


@pytest.mark.parametrize("amps, tol, kept", [
    ([1e-3], 1e-3, 1),             # |amp| == tol enters
    ([-1e-3], 1e-3, 1),
    ([9.99e-4], 1e-3, 0),
    ([0.0, 0.0, 0.0, 0.0], 0.0, 4),      # tol 0 keeps zero amplitudes
    ([0.0, 0.5, 0.0, 0.0], -1.0, 4),
    ([0.1, NAN, 0.3, 0.0], 0.2, 2),      # a NaN amplitude enters
    ([0.0, 0.1, 0.0, 0.0], NAN, 4),      # a NaN tolerance skips nothing
    ([0.0, 0.1, 0.0, 0.0], "0.05", 1),   # tol converted like float()
])
def test_cluster_screen(monkeypatch, amps, tol, kept):
    n = int(math.isqrt(len(amps)))
    _fake_t2(monkeypatch, np.array(amps).reshape(1, 1, n, n))
    assert len(pardine._cluster_operator_t2(None, kind="mp2_screened", tol=tol)) == kept


def test_cluster_operator_refusals(monkeypatch):
    calls = _fake_t2(monkeypatch, np.ones((1, 1, 1, 1)))
    with pytest.raises(ValueError, match="not all_doubles"):
        pardine._cluster_operator_t2(None, kind="all_doubles", tol=0.0)
    assert calls == []
    class Kind(str):
        pass
    for bad in (None, Kind("mp2_screened"), b"mp2_screened"):
        with pytest.raises(TypeError, match="kind"):
            pardine._cluster_operator_t2(None, kind=bad, tol=0.0)
    # tol is converted before kind is checked
    with pytest.raises(TypeError, match="tol"):
        pardine._cluster_operator_t2(None, kind=None, tol=[1])
    with pytest.raises(TypeError):
        pardine._cluster_operator_t2(None, kind="mp2_screened")
    _fake_t2(monkeypatch, np.ones((1, 1, 1)))
    with pytest.raises(ValueError, match="unpack"):
        pardine._cluster_operator_t2(None, kind="mp2_screened", tol=0.0)


# ------------------------------------------------------ non-Hermitian ground

def _random_op(n_spinorb, rng, scale=0.3):
    """A number-conserving non-Hermitian operator with one- and two-body terms."""
    op = {}
    for p in range(n_spinorb):
        op[((p, 1), (p, 0))] = complex(rng.normal())
        for q in range(n_spinorb):
            if p != q:
                op[((p, 1), (q, 0))] = complex(scale * rng.normal())
    for _ in range(3 * n_spinorb):
        p, q, r, s = rng.choice(n_spinorb, 4, replace=False)
        op[((int(p), 1), (int(q), 1), (int(r), 0), (int(s), 0))] = complex(scale * rng.normal())
    return op


@pytest.mark.parametrize("n_spinorb, n_elec", [(4, 2), (6, 3), (8, 3)])  # 6, 20, 56
def test_ground_energy_is_the_smallest_real_part_of_the_sector_spectrum(n_spinorb, n_elec):
    op = _random_op(n_spinorb, np.random.default_rng(n_spinorb))
    fop = of.FermionOperator()
    fop.terms = dict(op)
    m = of.linalg.get_number_preserving_sparse_operator(fop, n_spinorb, n_elec,
                                                        spin_preserving=False).toarray()
    w = np.linalg.eigvals(m)
    assert abs(w.imag).max() > 1e-3   # the test matrix is really non-Hermitian
    e, im = pardine._nonhermitian_ground_energy(op, n_spinorb, float(n_elec))
    gs = w[np.argmin(w.real)]
    assert type(e) is float and type(im) is float
    assert e == pytest.approx(gs.real, abs=1e-10) and im == pytest.approx(gs.imag, abs=1e-10)


def test_ground_energy_of_a_one_state_sector_and_ties():
    assert pardine._nonhermitian_ground_energy({((0, 1), (0, 0)): 2 - 0.5j}, 1, 1) == (2.0, -0.5)
    assert pardine._nonhermitian_ground_energy({(): -1.25}, 2, 0) == (-1.25, 0.0)
    with pytest.raises(TypeError, match="n_elec"):
        pardine._nonhermitian_ground_energy({}, 2, "1")
    with pytest.raises(TypeError, match="n_spinorb"):
        pardine._nonhermitian_ground_energy({}, None, 1)


def _diagonal_plus_hop(values, hop=0.01):
    """One-body operator: orbital energies `values` plus a one-way hopping, so
    the sector matrix is triangular and its spectrum is the sums of `values`
    over the occupied orbitals."""
    op = {((p, 1), (p, 0)): complex(v) for p, v in enumerate(values)}
    for p in range(len(values) - 1):
        op[((p + 1, 1), (p, 0))] = complex(hop)
    return op


@pytest.fixture
def failing_arnoldi(monkeypatch):
    """eigs that fails for which="SR" (as when it does not converge); records calls."""
    real_eigs = scipy.sparse.linalg.eigs
    calls = []

    def eigs(*args, **kwargs):
        calls.append(kwargs)
        if kwargs.get("which") == "SR":
            raise scipy.sparse.linalg.ArpackNoConvergence("forced", np.array([]), np.array([]))
        return real_eigs(*args, **kwargs)

    monkeypatch.setattr(scipy.sparse.linalg, "eigs", eigs)
    return calls


@pytest.mark.parametrize("n_spinorb, n_elec, hop, retry", [
    (13, 3, 0.01, "dense"),   # 286 states: the dense spectrum
    (14, 6, 0.0, "shift"),    # 3003 states, beyond the dense retry: shift-invert
])
def test_failed_arnoldi_falls_back_to_the_lowest_states_not_those_nearest_zero(
        failing_arnoldi, n_spinorb, n_elec, hop, retry):
    # Orbital energies on both sides of 0, so the states nearest 0 are far
    # from the lowest one (as the highest states of a molecule would be).
    values = sorted(np.random.default_rng(1).normal(size=n_spinorb) * 3.0)
    lowest = sum(values[:n_elec])
    assert lowest < -3.0
    e, im = pardine._nonhermitian_ground_energy(_diagonal_plus_hop(values, hop), n_spinorb, n_elec)
    assert e == pytest.approx(lowest, abs=1e-8)
    assert im == pytest.approx(0.0, abs=1e-8)
    assert failing_arnoldi[0]["which"] == "SR" and failing_arnoldi[0]["k"] == 6
    if retry == "dense":
        assert len(failing_arnoldi) == 1
    else:
        assert len(failing_arnoldi) == 2
        assert failing_arnoldi[1]["which"] == "LM" and failing_arnoldi[1]["sigma"] < e


def test_arnoldi_path_matches_dense_spectrum():
    # 13 spin-orbitals, 3 electrons: 286 states, just past the dense limit; the
    # lowest states stand apart and, under a constant shift, have the largest
    # magnitude (as for a molecule), so the Arnoldi search converges quickly.
    values = np.concatenate([[-9.0, -7.0, -5.5], np.random.default_rng(5).uniform(0.0, 3.0, 10)])
    op = _diagonal_plus_hop(values, 0.0)
    op[()] = -40.0
    rng = np.random.default_rng(6)
    for p in range(13):
        for q in range(13):
            if p != q and rng.random() < 0.3:
                op[((p, 1), (q, 0))] = complex(0.05 * rng.normal())
    fop = of.FermionOperator()
    fop.terms = dict(op)
    m = of.linalg.get_number_preserving_sparse_operator(fop, 13, 3, spin_preserving=False).toarray()
    w = np.linalg.eigvals(m)
    e, im = pardine._nonhermitian_ground_energy(op, 13, 3)
    gs = w[np.argmin(w.real)]
    assert (e, im) == (pytest.approx(gs.real, abs=1e-8), pytest.approx(gs.imag, abs=1e-8))


# ------------------------------------------------------ non-Hermiticity measure

C = 0.3 + 0.4j   # |C| = 0.5


@pytest.mark.parametrize("op, expected", [
    ({}, 0.0),
    ({((1, 1), (0, 0)): C, ((0, 1), (1, 0)): C.conjugate()}, 0.0),
    # a Hermitian two-body pair written in canonical normal order
    ({((3, 1), (2, 1), (1, 0), (0, 0)): C, ((1, 1), (0, 1), (3, 0), (2, 0)): C.conjugate()}, 0.0),
    ({(): 1.5}, 0.0),
    ({(): 1j}, 2.0),
    ({((3, 1), (2, 1), (1, 0), (0, 0)): C}, 1.0),
    ({((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): 0.5}, 1.0),
    ({((2, 0), (2, 1)): 0.25}, 0.0),   # not normal-ordered but Hermitian
])
def test_nonhermiticity_table(op, expected):
    assert pardine._nonhermiticity_l1(op) == pytest.approx(expected, abs=1e-15)


def test_nonhermiticity_matches_openfermion_and_vanishes_on_hermitian_parts():
    rng = np.random.default_rng(3)
    op = _random_op(6, rng)
    fop = of.FermionOperator()
    fop.terms = dict(op)
    diff = of.normal_ordered(fop - of.hermitian_conjugated(fop))
    expected = sum(abs(c) for c in diff.terms.values())
    assert pardine._nonhermiticity_l1(op) == pytest.approx(expected, rel=1e-12)
    herm = of.normal_ordered(fop + of.hermitian_conjugated(fop))
    assert pardine._nonhermiticity_l1(herm.terms) == pytest.approx(0.0, abs=1e-14)
    with pytest.raises(AttributeError):
        pardine._nonhermiticity_l1(None)


# ------------------------------------------------------------------ the run

class Recorder:
    """Stand-in backend: forwards to the CPU backend, records the calls and
    whether the operands it received are fresh copies."""

    name = "recorder"

    def __init__(self, problem):
        self._inner = Tomrel()
        self._problem_terms = problem.hamiltonian.terms
        self.calls = []

    def similarity_transform(self, h, generator, *, n_comm, max_body):
        self.calls.append(("similarity_transform", h is self._problem_terms, dict(h) == dict(self._problem_terms),
                           len(generator), n_comm, max_body))
        return self._inner.similarity_transform(h, generator, n_comm=n_comm, max_body=max_body)

    def __getattr__(self, name):
        raise AssertionError(f"pardine called backend.{name}")


def _opts(**kw):
    base = {"ccsd_n_comm": 4, "ccsd_max_body": 4, "generator_pool": "ccsd_screened", "pool_tol": 0.0}
    base.update(kw)
    return base


@pytest.fixture(scope="module")
def h2_one_active():
    return problem(H2, "sto-3g", 0, 1)


@pytest.fixture(scope="module")
def h2_fci():
    return pyscf_fci(H2)


def test_run_records_one_transform_on_a_copy(h2_one_active):
    before = dict(h2_one_active.hamiltonian.terms)
    backend = Recorder(h2_one_active)
    r = pardine.Pardine(_opts(ccsd_n_comm=2.7, ccsd_max_body="3")).run(h2_one_active, backend)
    assert backend.calls == [("similarity_transform", False, True, 1, 2, 3)]
    assert type(r) is Result and r.method == "pardine" and r.backend == "recorder"
    assert list(r.observables) == ["hermitian", "note", "n_comm", "max_body", "cluster_terms",
                                   "eigenvalue_imag", "nonhermiticity_l1"]
    assert r.observables["hermitian"] is False and r.observables["note"] == NOTE
    assert (r.observables["n_comm"], r.observables["max_body"], r.observables["cluster_terms"]) == (2, 3, 1)
    assert type(r.energy) is float and type(r.observables["eigenvalue_imag"]) is float
    assert r.reference_energy == h2_one_active.e_ref
    assert dict(h2_one_active.hamiltonian.terms) == before
    assert issubclass(pardine.Pardine, Method) and pardine.Pardine.name == "pardine"


@pytest.mark.parametrize("drop, error", [
    ("ccsd_n_comm", KeyError), ("ccsd_max_body", KeyError),
    ("generator_pool", KeyError), ("pool_tol", KeyError),
])
def test_run_missing_option(h2_one_active, drop, error):
    opts = _opts()
    del opts[drop]
    with pytest.raises(error, match=drop):
        pardine.Pardine(opts).run(h2_one_active, Recorder(h2_one_active))


@pytest.mark.parametrize("opts, error, text", [
    (_opts(pool_tol=1.0), RuntimeError, "Pardine cluster operator is empty"),
    (_opts(generator_pool="all_doubles"), ValueError, "not all_doubles"),
    (_opts(ccsd_n_comm="two"), ValueError, "two"),
    (_opts(ccsd_max_body=None), TypeError, "ccsd_max_body"),
])
def test_run_refusals_come_before_the_backend(h2_one_active, opts, error, text):
    backend = Recorder(h2_one_active)
    with pytest.raises(error, match=text):
        pardine.Pardine(opts).run(h2_one_active, backend)
    assert backend.calls == []


# Below two-body the transform cuts the Hamiltonian's own two-body part: H2
# gave +0.715, -1.777 and 0.000 Ha for 0, 1 and -1 (FCI -1.1517).
@pytest.mark.parametrize("max_body", [0, 1, -1, 2])
def test_body_rank_below_two_is_refused(h2_one_active, h2_fci, max_body):
    backend = Recorder(h2_one_active)
    run = pardine.Pardine(_opts(ccsd_max_body=max_body)).run
    if max_body < 2:
        with pytest.raises(ValueError, match=rf"^ccsd_max_body must be at least 2, not {max_body}$"):
            run(h2_one_active, backend)
        assert backend.calls == []
    else:
        r = run(h2_one_active, backend)
        assert r.observables["max_body"] == 2 and r.energy == pytest.approx(h2_fci, abs=1e-6)


# No commutator leaves T unused: the energy is the bare Hamiltonian's on the
# window (here the RHF energy, with one active orbital), which the run must say.
@pytest.mark.parametrize("n_comm", [0, -3, 1])
def test_a_series_without_commutators_is_named(h2_one_active, n_comm):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = pardine.Pardine(_opts(ccsd_n_comm=n_comm)).run(h2_one_active, Recorder(h2_one_active))
    said = [str(w.message) for w in caught]
    if n_comm >= 1:
        assert said == []
        return
    assert said == [f"pardine: ccsd_n_comm = {n_comm} takes no commutator: the cluster operator "
                    "is not applied and the energy is that of the unfolded Hamiltonian on the "
                    "active space"]
    assert caught[0].category is RuntimeWarning
    assert r.energy == pytest.approx(h2_one_active.e_ref, abs=1e-10)


@pytest.mark.parametrize("backend", [Heskin(), Tomrel()], ids=["openfermion", "cpu"])
def test_h2_one_active_orbital_reaches_fci(h2_one_active, h2_fci, backend):
    r = pardine.Pardine(_opts()).run(h2_one_active, backend)
    assert r.backend == backend.name
    # CCSD is exact for two electrons; PySCF's CCSD converges to about 1e-7.
    assert r.energy == pytest.approx(h2_fci, abs=1e-6)
    assert r.observables["eigenvalue_imag"] == 0.0
    assert math.isfinite(r.observables["nonhermiticity_l1"])

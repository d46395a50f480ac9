"""HARVIL with real amplitudes and real backends: H2 against the two-level
closed form and PySCF FCI, and the fold with four active electrons against
the dense transform of the whole Fock space."""

import math
import warnings

import pytest

from _oracles import (DENSE_WINDOWS, TOL, RecordingBackend, dense_window, double, h2_two_level,
                      pyscf_fci)
from _problems import H2, problem
from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel
from tesvar.input.keywords import Calculation
from tesvar.methods import harvil

BACKENDS = {"openfermion": Heskin(), "cpu": Tomrel()}


def test_cpu_backend_is_available():
    # Every test below runs on both backends; none may quietly lose one.
    assert BACKENDS["cpu"].available()


@pytest.fixture(scope="module")
def two_level():
    return h2_two_level()


def _run(backend, n_comm, quiet=True, prob=None, **over):
    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1}, {}, {}).rem
    rem.update(harvil_externals_only=False, harvil_band_lo=1e-3, harvil_band_hi=1.0,
               harvil_n_comm=n_comm, harvil_max_body=2)
    rem.update(over)
    prob = problem(H2, n_core=0, n_act=1) if prob is None else prob
    if not quiet:
        return harvil.HARVIL(rem).run(prob, backend), prob
    with warnings.catch_warnings():
        # The backends' Hartree-Fock value counts two-body diagonal terms with
        # the opposite sign of the determinant energy, so this correct fold
        # reports a rise; that warning is tested with a stub backend.
        warnings.simplefilter("ignore", RuntimeWarning)
        return harvil.HARVIL(rem).run(prob, backend), prob


def _folded_angle(rec):
    """The one term of the recorded generator that excites HF, and its
    coefficient: sigma = c (tau - tau^dagger) rotates HF by the angle c."""
    (call,) = rec.of("similarity_transform")
    ((tau, c),) = [(t, c) for t, c in call.args[1].items() if t[0] == (3, 1)]
    assert tau == double(0, 1, 2, 3)
    return c.real


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_two_level_h2_converges_to_fci(backend, two_level):
    # One double, amplitude -t2: with enough commutators the fold is the
    # rotation of HF by that amplitude, E(c) of the two-level closed form. For
    # two electrons CCSD is exact, so the amplitude is tan(theta*) of the
    # optimal angle theta*: the UCC energy lies just above FCI.
    rec = RecordingBackend(BACKENDS[backend])
    res, prob = _run(rec, 12)
    assert res.observables["n_folded"] == 1 and res.observables["sigma_terms"] == 2
    c = _folded_angle(rec)
    assert res.energy == pytest.approx(two_level.energy(c), abs=TOL.energy)
    assert c == pytest.approx(math.tan(two_level.theta_min), abs=1e-5)  # CCSD converged to 1e-5
    fci = two_level.lowest
    assert fci == pytest.approx(pyscf_fci(H2), abs=TOL.pyscf)
    assert 0 < res.energy - fci < 1e-6
    short, _ = _run(BACKENDS[backend], 2)
    assert abs(short.energy - fci) > 10 * abs(res.energy - fci)  # the series converges


def test_twice_the_amplitude_lands_near_hartree_fock(two_level, monkeypatch):
    # The amplitude scale matters: doubling it rotates past the optimum and
    # loses the whole correlation energy.
    real = harvil.compute_t2
    monkeypatch.setattr(harvil, "compute_t2", lambda p, kind: 2 * real(p, kind))
    rec = RecordingBackend(BACKENDS["cpu"])
    res, prob = _run(rec, 12)
    c = _folded_angle(rec)
    assert c == pytest.approx(2 * math.tan(two_level.theta_min), abs=2e-5)
    assert res.energy == pytest.approx(two_level.energy(c), abs=TOL.energy)
    assert abs(res.energy - prob.e_ref) < 1e-3
    assert res.energy - two_level.lowest > 0.02


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_externals_only_without_core_is_bare_casci(backend):
    # No frozen core: nothing qualifies as purely external, so the result is
    # the projection of the bare Hamiltonian, i.e. the HF energy on one orbital.
    with pytest.warns(RuntimeWarning, match="no-op"):
        res, prob = _run(BACKENDS[backend], 3, quiet=False, harvil_externals_only=True)
    assert res.observables["n_folded"] == 0
    assert res.energy == pytest.approx(prob.e_ref, abs=TOL.energy)


@pytest.mark.parametrize("window", list(DENSE_WINDOWS))
def test_fold_on_four_active_electrons_is_the_exact_transform(window):
    # Every double that reaches outside the window, many commutators and no
    # body limit: the folded operator is e^(-sigma) H e^(sigma) of dense
    # matrices, and the energy the lowest eigenvalue of its window block.
    prob, dense = dense_window(window)
    n_so = 2 * prob.n_orb
    rec = RecordingBackend(BACKENDS["cpu"])
    res, _ = _run(rec, 16, prob=prob, harvil_band_lo=1e-6, harvil_max_body=n_so)
    (call,) = rec.of("similarity_transform")
    h, sigma = call.args
    assert call.kwargs == {"n_comm": 16, "max_body": n_so}
    assert h == prob.hamiltonian.terms
    assert res.observables["n_folded"] > 3

    s = dense.matrix(sigma)
    assert abs(s + s.conj().T).max() < TOL.rounding  # anti-Hermitian
    outside = 2 * (prob.n_core + prob.n_act)
    for term in sigma:  # doubles that reach the external orbitals
        assert len(term) == 4 and any(p >= outside for p, _ in term)
    folded = dense.transform(dense.matrix(h), s)
    assert abs(dense.matrix(call.result) - folded).max() < TOL.matrix_after_cut
    assert res.energy == pytest.approx(dense.window_lowest(folded, prob), abs=TOL.energy_after_cut)
    assert res.energy < dense.window_lowest(dense.matrix(h), prob) - 1e-3

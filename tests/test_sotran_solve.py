"""sotran's reference residual solve against exact energies, with the edge
cases of its iteration."""

import functools
import math
import sys
import warnings
from types import SimpleNamespace

import pytest

from tesvar.core.analysis import fci_energy
from tesvar.methods import sotran

from _problems import H2, LIH, h2, lih_sto3g, problem

H4 = tuple(("H", (0.0, 0.0, 1.0 * i)) for i in range(4))
H4_STRETCHED = tuple(("H", (0.0, 0.0, 2.0 * i)) for i in range(4))
HEH = (("He", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.772)))


@functools.lru_cache(maxsize=None)
def _pyscf_fci(atoms, basis="sto-3g", charge=0):
    from pyscf import fci, gto, scf

    mol = gto.M(atom=[[s, xyz] for s, xyz in atoms], basis=basis, charge=charge,
                unit="Angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.verbose = 0
    mf.kernel()
    return fci.FCI(mf).kernel()[0]


def _solve(prob, hermitian, pool="sd", max_iter=100, res_tol=1e-8):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = sotran._numpy_reference_sotran(prob, hermitian=hermitian, pool_kind=pool,
                                             max_iter=max_iter, res_tol=res_tol)
    return out, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


# --- exactness ---------------------------------------------------------------------

@pytest.mark.parametrize("atoms, basis, charge", [
    (H2, "sto-3g", 0), (H2, "6-31g", 0), (HEH, "6-31g", 1),
], ids=["h2-sto3g", "h2-631g", "heh+-631g"])
def test_two_electrons_similarity_form_is_exact(atoms, basis, charge):
    # With two electrons the singles and doubles commute and their product of
    # exponentials is the full coupled-cluster wave function, which is exact.
    prob = problem(atoms, basis, charge=charge)
    (energy, iterations, residual), warns = _solve(prob, False, res_tol=1e-10)
    assert warns == [] and residual < 1e-10 and 1 <= iterations < 100
    assert energy == pytest.approx(_pyscf_fci(atoms, basis, charge), abs=1e-9)


@pytest.mark.parametrize("name, make, atoms, bound", [
    ("h4", lambda: problem(H4), H4, 2e-4),
    ("lih", lih_sto3g, LIH, 5e-5),
])
def test_unitary_form_against_fci(name, make, atoms, bound):
    e_fci = _pyscf_fci(atoms)
    results = {}
    for pool in ("sd", "gsd", "d"):
        (energy, iterations, residual), warns = _solve(make(), True, pool, res_tol=1e-7)
        assert warns == [] and residual < 1e-7, pool
        # the unitary energy is an expectation value: never below FCI
        assert energy >= e_fci - 1e-9, pool
        results[pool] = energy
    assert results["sd"] - e_fci < bound
    # the generalised pool keeps one generator per residual equation, as "sd"
    assert results["gsd"] == pytest.approx(results["sd"], abs=1e-9)
    assert results["sd"] <= results["d"] + 1e-9


def test_similarity_form_on_h4():
    (energy, _, residual), warns = _solve(problem(H4), False, res_tol=1e-7)
    assert warns == [] and residual < 1e-7
    assert energy == pytest.approx(_pyscf_fci(H4), abs=2e-5)


@pytest.mark.parametrize("hermitian", [True, False])
def test_residuals_follow_each_generators_phase(hermitian):
    # H4/6-31G at 2.0 Angstrom, 5 active orbitals: 10 spin-orbitals, 4 electrons.
    # A fifth of the generators send the reference to minus their determinant;
    # read without that sign, their updates walk uphill and the solve does not
    # settle in 100 iterations.
    prob = problem(H4_STRETCHED, "6-31g", n_core=0, n_act=5)
    H, n_so, n_elec = sotran._active_hamiltonian(prob)
    assert (n_so, n_elec) == (10, 4)
    exact = fci_energy(H, n_so, n_elec)
    (energy, iterations, residual), warns = _solve(prob, hermitian, max_iter=60, res_tol=1e-6)
    assert warns == [] and residual < 1e-6 and iterations < 60
    assert abs(energy - exact) < 5e-3
    if hermitian:
        assert energy >= exact - 1e-9


# DIIS over the last eight steps settles these in `count` iterations; a history
# of two steps takes 18 to 63. Iteration counts are deterministic, so the bound
# sits just above `count`.
@pytest.mark.parametrize("make, hermitian, count", [
    (lambda: problem(H4), True, 12),
    (lambda: problem(H4), False, 11),
    (lambda: problem(H4_STRETCHED, "6-31g", n_core=0, n_act=5), True, 25),
    (lambda: problem(H4_STRETCHED, "6-31g", n_core=0, n_act=5), False, 15),
], ids=["h4-sto3g-unitary", "h4-sto3g-similarity", "h4-631g-unitary", "h4-631g-similarity"])
def test_diis_settles_in_few_iterations(make, hermitian, count):
    (_, iterations, residual), warns = _solve(make(), hermitian)
    assert warns == [] and residual < 1e-8
    assert iterations <= count + 2, f"{iterations} iterations where DIIS takes {count}"


# --- iteration edge cases ------------------------------------------------------------

def _toy(n_elec, terms=None):
    terms = terms or {(): 0.25, ((0, 1), (0, 0)): -1.0, ((2, 1), (2, 0)): 0.5,
                      ((2, 1), (0, 0)): 0.1, ((0, 1), (2, 0)): 0.1}
    return SimpleNamespace(hamiltonian=SimpleNamespace(terms=terms), n_orb=2, n_elec=n_elec,
                           n_core=0, n_vir=0, n_act=2, n_act_elec=n_elec, extras={})


@pytest.mark.parametrize("pool", ["sd", "gsd"])
@pytest.mark.parametrize("hermitian", [True, False])
def test_no_generator_moves_the_reference(pool, hermitian):
    (energy, iterations, residual), warns = _solve(_toy(0), hermitian, pool)
    assert (energy, iterations, residual) == (0.25, 0, 0.0)
    assert type(iterations) is int and type(residual) is float and warns == []


# One electron on four spin-orbitals: the reference at -2, the single 0 -> 2 at
# +1, coupled by 0.3; the only pool entry, a two-level problem.
TWO_LEVEL = {((0, 1), (0, 0)): -2.0, ((2, 1), (2, 0)): 1.0,
             ((2, 1), (0, 0)): 0.3, ((0, 1), (2, 0)): 0.3}


@pytest.mark.parametrize("eps", [[0.3, 0.3], [0.3, 0.3 + 1e-7]], ids=["equal", "within-1e-6"])
@pytest.mark.parametrize("hermitian, first, flipped", [
    (True, -2 * math.cos(0.3) ** 2 + math.sin(0.3) ** 2 - 0.3 * math.sin(0.6), -1.569),
    (False, -2.0 - 0.3 * 0.3, -1.91),
], ids=["unitary", "similarity"])
def test_degenerate_orbital_energies_step_against_the_residual(eps, hermitian, first, flipped):
    # The denominator falls back to -1, so the first amplitude is -r = -0.3,
    # against the energy's slope; a +1 fallback steps to +0.3 (the `flipped`
    # energy, -1.569 instead of -1.907 in the unitary form) and converges
    # anyway later, so only the first step shows the sign.
    prob = _toy(1, TWO_LEVEL)
    prob.extras = {"eps": eps}
    (energy, iterations, residual), _ = _solve(prob, hermitian, max_iter=1)
    assert iterations == 1 and residual == pytest.approx(0.3, abs=1e-15)
    assert energy == pytest.approx(first, abs=1e-13)
    assert energy < flipped - 0.15
    (energy, _, _), warns = _solve(prob, hermitian, res_tol=1e-10)
    assert warns == [] and energy == pytest.approx(-0.5 - math.sqrt(2.34), abs=1e-9)


@pytest.mark.parametrize("eps, err, phrase", [
    ([0.0, 0.0], IndexError, "spin-orbital 2 has no orbital energy"),
    ([[0.0, 0.0], [1.0, 1.0]], ValueError, "one-dimensional"),
], ids=["short", "two-dimensional"])
def test_unusable_orbital_energies_are_refused(monkeypatch, eps, err, phrase):
    monkeypatch.setattr(sotran, "_active_orbital_energies", lambda p, n_so: eps)
    with pytest.raises(err, match=phrase):
        _solve(_toy(1, TWO_LEVEL), True)


def test_zero_iterations_return_the_reference_and_warn():
    prob = problem(H4)
    (energy, iterations, residual), warns = _solve(prob, True, max_iter=0)
    assert energy == pytest.approx(prob.e_ref, abs=1e-10)
    assert (iterations, residual) == (0, math.inf)
    assert len(warns) == 1 and "0 iterations" in warns[0]


def test_loose_tolerance_stops_in_the_first_iteration():
    prob = problem(H4)
    (energy, iterations, residual), warns = _solve(prob, True, res_tol=10.0)
    assert iterations == 1 and 0 < residual < 10.0 and warns == []
    assert energy == pytest.approx(prob.e_ref, abs=1e-10)  # amplitudes untouched
    # a residual exactly at the threshold does not stop the loop
    (_, it2, r2), _ = _solve(prob, True, max_iter=3, res_tol=residual)
    assert it2 > 1 and r2 != residual


def test_unconverged_run_warns_with_its_last_residual():
    prob = problem(H4)
    (energy, iterations, residual), warns = _solve(prob, True, max_iter=2, res_tol=1e-12)
    assert iterations == 2 and residual > 1e-12
    assert energy < prob.e_ref  # the last update was applied
    assert len(warns) == 1
    assert "did not converge in 2 iterations" in warns[0] and f"{residual:.3e}" in warns[0]


def test_arguments_after_the_problem_are_keyword_only():
    prob = _toy(0)
    with pytest.raises(TypeError):
        sotran._numpy_reference_sotran(prob, True, "sd", 10, 1e-5)
    with pytest.raises(TypeError):
        sotran._numpy_reference_sotran(prob, hermitian=True, pool_kind="sd", max_iter=10)
    with pytest.raises(TypeError):
        sotran._numpy_reference_sotran(prob, hermitian=True, pool_kind="sd", max_iter=10,
                                       res_tol=1e-5, extra=1)


def test_missing_openfermion_fails_before_any_work(monkeypatch):
    calls = []
    monkeypatch.setattr(sotran, "_active_hamiltonian", lambda p: calls.append(p))
    monkeypatch.setitem(sys.modules, "openfermion", None)
    with pytest.raises(ImportError):
        sotran._numpy_reference_sotran(_toy(1), hermitian=True, pool_kind="sd", max_iter=5,
                                       res_tol=1e-5)
    assert calls == []


def test_problem_is_left_unchanged():
    prob = h2()
    before = dict(prob.hamiltonian.terms)
    eps = prob.extras["eps"].copy()
    _solve(prob, True)
    assert prob.hamiltonian.terms == before and list(prob.hamiltonian.terms) == list(before)
    assert (prob.extras["eps"] == eps).all()

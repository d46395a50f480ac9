"""The active-space projector against exact oracles: PySCF's frozen-core CASCI
and RHF energies, and the brute-force projection of Fock-space matrices."""

import copy
import random
from types import SimpleNamespace

import numpy as np
import pytest

from tesvar.downfold import majorana as mj
from _oracles import TOL, fock_matrix, random_op
from tesvar.downfold.projector import downfold_to_active


def _window(n_core, n_act, occupied):
    return SimpleNamespace(n_core=n_core, n_act=n_act, occupied=set(occupied))


# ------------------------------------------------------------- molecules


def _casci_energy(problem):
    """PySCF CASCI on the problem's own orbitals and integrals."""
    from pyscf import ao2mo, gto, mcscf, scf

    n = problem.n_orb
    mol = gto.M(verbose=0)
    mol.nelectron = problem.n_elec
    mol.incore_anyway = True
    mf = scf.RHF(mol)
    mf.get_hcore = lambda *args: np.asarray(problem.extras["h1"])
    mf.get_ovlp = lambda *args: np.eye(n)
    mf.energy_nuc = lambda *args: float(problem.extras["e_nuc"])
    mf._eri = ao2mo.restore(8, np.asarray(problem.extras["eri"]), n)
    mc = mcscf.CASCI(mf, problem.n_act, problem.n_act_elec)
    mc.verbose = 0
    return mc.kernel(np.eye(n))[0]


def _rhf_energy(atoms):
    from pyscf import gto, scf

    mol = gto.M(atom=[[s, xyz] for s, xyz in atoms], basis="sto-3g", unit="Angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.verbose = 0
    return mf.kernel()


def _molecule(name, n_core, n_act):
    import _problems

    return getattr(_problems, name)(n_core=n_core, n_act=n_act)


# Windows that split no degenerate pair of orbitals, each with core and virtual
# orbitals outside.
@pytest.mark.parametrize("name, n_core, n_act", [
    ("h2o_sto3g", 1, 5), ("h2o_sto3g", 2, 4), ("n2_sto3g", 2, 7),
])
def test_projection_is_the_frozen_core_casci_hamiltonian(name, n_core, n_act):
    from tesvar.core.analysis import fci_energy

    problem = _molecule(name, n_core, n_act)
    assert problem.n_core > 0 and problem.n_vir > 0
    active = downfold_to_active(problem.hamiltonian.terms, problem)
    assert all(0 <= p < 2 * n_act for term in active for p, _ in term)
    energy = fci_energy(active, 2 * problem.n_act, problem.n_act_elec)
    assert energy == pytest.approx(_casci_energy(problem), abs=TOL.pyscf)


@pytest.mark.parametrize("name, window, atoms_name, n_occ", [
    ("h2o_sto3g", (1, 5), "H2O", 5), ("n2_sto3g", (2, 7), "N2", 7),
])
def test_empty_active_space_leaves_the_rhf_energy(name, window, atoms_name, n_occ):
    import _problems

    problem = _molecule(name, *window)
    active = downfold_to_active(problem.hamiltonian.terms, _window(n_occ, 0, problem.occupied))
    assert list(active) == [()]
    e_rhf = _rhf_energy(getattr(_problems, atoms_name))
    assert active[()].real == pytest.approx(e_rhf, abs=TOL.pyscf)
    assert active[()].real == pytest.approx(problem.e_ref, abs=1e-8)


def test_native_path_equals_the_three_steps_on_a_molecule():
    problem = _molecule("h2o_sto3g", 1, 5)
    h = problem.hamiltonian.terms
    native = downfold_to_active(h, problem)
    steps = mj.majorana_to_fermion(
        mj.downfold(mj.expand_to_majorana(h), problem.n_core, problem.n_act, problem.occupied), problem.n_act)
    _agree(native, steps)


def _agree(native, steps):
    # The three steps convert back through OpenFermion, whose additions delete
    # coefficients below 1e-8; the native path keeps them down to 1e-12.
    big = {t for t, c in native.items() if abs(c) > 1e-8}
    assert big == set(steps)
    assert all(abs(native[t] - steps[t]) < 1e-10 for t in steps)


# ------------------------------------------------- brute-force projection


def _projected_matrix(op, n_core, n_act, n_vir, occupied):
    """<a', ref| op |a, ref> over all active determinants a, a' (in the order
    of their active bits), the reference fixed outside the window."""
    lo, n_a = 2 * n_core, 2 * n_act
    outside = sum(1 << q for q in occupied if not lo <= q < lo + n_a)
    return fock_matrix(op, basis=[outside | k << lo for k in range(2 ** n_a)])


@pytest.mark.parametrize("n_core, n_act, n_vir, occupied", [
    (1, 1, 0, {0, 1}),
    (0, 1, 1, {0, 1}),
    (1, 1, 1, {0, 1}),
    (1, 1, 1, {0, 4}),  # a core spin-orbital left empty, a virtual one filled
    (0, 2, 1, {0, 1}),
    (2, 1, 0, {0, 1, 2, 3}),
    (1, 0, 2, {0, 1}),
])
def test_projection_matches_the_fock_space_matrix(n_core, n_act, n_vir, occupied):
    rng = random.Random(n_core * 100 + n_act * 10 + n_vir + len(occupied))
    op = random_op(rng, 2 * (n_core + n_act + n_vir), 60, 8, conserving=True, every_rank=True)
    active = downfold_to_active(op, _window(n_core, n_act, occupied))
    got = fock_matrix(active, 2 * n_act)
    want = _projected_matrix(op, n_core, n_act, n_vir, occupied)
    assert np.abs(got - want).max() < 1e-12
    if n_act:
        steps = mj.majorana_to_fermion(mj.downfold(mj.expand_to_majorana(op), n_core, n_act, set(occupied)), n_act)
        _agree(active, steps)


# --------------------------------------------------------------- contract


def test_result_is_new_complex_unsymmetrised_and_input_unchanged():
    op = {((2, 1), (3, 0)): 1 + 2j, ((1, 1), (1, 0)): 3, ((4, 1), (2, 0)): 5.0}
    saved = copy.deepcopy(op)
    problem = _window(1, 1, [0, 1])  # the occupied set may come as any iterable
    problem.occupied = [0, 1]
    active = downfold_to_active(op, problem)
    assert active == {((0, 1), (1, 0)): 1 + 2j, (): 3}
    assert all(type(c) is complex for c in active.values())
    assert op == saved and problem.occupied == [0, 1]
    assert downfold_to_active(op, problem) is not downfold_to_active(op, problem)


@pytest.mark.parametrize("op, occupied, want", [
    ({}, {0, 1}, {}),
    ({((70, 1), (70, 0)): 2.0, ((70, 1), (2, 0)): 1.0}, {0, 1}, {}),
    ({((70, 1), (70, 0)): 2.0, ((70, 1), (2, 0)): 1.0}, {0, 1, 70}, {(): 2}),
    ({((2, 0), (1, 1), (1, 0), (3, 1)): 1.0}, {0, 1}, {((1, 1), (0, 0)): -1}),
    ({((1, 0), (1, 1)): 1.0, ((5, 0), (5, 1)): 1.0}, {0, 1}, {(): 1}),
])
def test_external_values_table(op, occupied, want):
    assert downfold_to_active(op, _window(1, 1, occupied)) == want


@pytest.mark.parametrize("op, problem, exc", [
    ([], _window(1, 1, {0}), TypeError),
    ({((0, 2),): 1}, _window(1, 1, {0}), ValueError),
    ({((0.5, 1), (0, 0)): 1}, _window(1, 1, {0}), TypeError),
    ({(): 1}, _window(-1, 1, {0}), ValueError),
    ({(): 1}, _window(1, -1, {0}), ValueError),
])
def test_bad_input(op, problem, exc):
    with pytest.raises(exc):
        downfold_to_active(op, problem)

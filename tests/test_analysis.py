"""fci_energy and _as_fermion_operator against PySCF FCI and dense matrices."""

import numpy as np
import pytest

from tesvar.core.analysis import _as_fermion_operator, fci_energy

from _oracles import TOL, random_op, sector_lowest
from _problems import H2O, N2, problem


@pytest.mark.parametrize("atoms", [H2O, N2], ids=["h2o", "n2"])
def test_molecules_match_pyscf_fci(atoms):
    from pyscf import fci, lib

    prob = problem(atoms, "sto-3g")
    ex = prob.extras
    with lib.with_omp_threads(1):  # its thread pool crawls on a busy machine
        ref = fci.direct_spin1.kernel(ex["h1"], ex["eri"], prob.n_orb,
                                      prob.n_elec, ecore=ex["e_nuc"],
                                      conv_tol=1e-12)[0]
    e = fci_energy(prob.hamiltonian.terms, 2 * prob.n_orb, prob.n_elec)
    assert isinstance(e, float)
    assert e == pytest.approx(ref, abs=TOL.pyscf)


@pytest.mark.parametrize("n, seed, real", [
    (5, 0, True), (6, 1, False), (7, 2, False), (8, 3, True), (8, 4, False),
])
def test_random_three_body_operators_match_dense(n, seed, real):
    op = random_op(np.random.default_rng(seed), n, 80, 6, real=real)
    for n_elec in range(n + 1):
        assert fci_energy(op, n, n_elec) == pytest.approx(
            sector_lowest(op, n, n_elec), abs=1e-9)


def test_lowest_state_outside_zero_spin_projection():
    # Spin-conserving, but spin up is favoured: the lowest state has all four
    # electrons spin up, which a search restricted to equal counts misses.
    op = {((p, 1), (p, 0)): (-1.0 if p % 2 == 0 else 0.1) for p in range(10)}
    assert fci_energy(op, 10, 4) == pytest.approx(-4.0, abs=1e-12)


@pytest.mark.parametrize("op, n, n_elec, expected", [
    ({}, 6, 3, 0.0),
    ({((0, 1),): 1.0, ((1, 0),): 2.0}, 4, 2, 0.0),    # only leaves the sector
    ({(): 1.5, ((0, 1), (0, 0)): 1.0}, 4, 0, 1.5),
    ({(): 1.5, ((0, 1), (0, 0)): 1.0}, 4, 4, 2.5),
    ({((0, 1), (1, 0)): 2.0}, 2, 1, -1.0),             # Hermitian part only
    ({((1, 0), (0, 1)): 1j}, 2, 1, -0.5),              # operator order, sign
])
def test_small_cases(op, n, n_elec, expected):
    assert fci_energy(op, n, n_elec) == pytest.approx(expected, abs=1e-12)


def test_accepts_any_mapping():
    from collections import OrderedDict

    op = OrderedDict({((0, 1), (1, 0)): 2.0})
    assert fci_energy(op, 2, 1) == pytest.approx(-1.0, abs=1e-12)


@pytest.mark.parametrize("op, n, n_elec, error", [
    ({((0, 1), (0, 0)): 1.0}, 65, 1, ValueError),
    ({((4, 1), (0, 0)): 1.0}, 4, 1, ValueError),
    ({((-1, 1), (0, 0)): 1.0}, 4, 1, ValueError),
    ({((0, 2), (0, 0)): 1.0}, 4, 1, ValueError),
    ({((0, 2 ** 32 + 1), (0, 0)): 1.0}, 4, 1, ValueError),
    ({((0, 1), (0, 0)): 1.0}, 4, 5, ValueError),
    ({((0, 1), (0, 0)): 1.0}, 4, -1, ValueError),
    ({"x": 1.0}, 4, 1, TypeError),
    ({((0, 1, 1),): 1.0}, 4, 1, ValueError),
    ({((0, 1),): 1.0}, "four", 1, ValueError),
    ({((0, 1),): 1.0}, None, 1, TypeError),
])
def test_refuses_bad_input(op, n, n_elec, error):
    with pytest.raises(error):
        fci_energy(op, n, n_elec)


def test_as_fermion_operator_keeps_tiny_coefficients():
    from openfermion import FermionOperator, get_number_preserving_sparse_operator

    op = {((1, 1), (0, 0)): 1e-10 + 0j, ((0, 1), (1, 0)): 2.0 + 1j, (): 0.5}
    out = _as_fermion_operator(op)
    assert type(out) is FermionOperator
    assert out.terms == op
    m = get_number_preserving_sparse_operator(out, 2, 1, spin_preserving=False)
    assert m.shape == (2, 2)

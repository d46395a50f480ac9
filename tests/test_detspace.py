"""Determinant-space engine: operator action and rotated-state energies,
cross-checked against OpenFermion matrices and SciPy's expm_multiply."""

import math

import numpy as np
import pytest

from tesvar.core import _detspace
from tesvar.core.analysis import _as_fermion_operator

from _oracles import TOL, TwoLevel, anti_hermitian, double, random_op
from _problems import H2O, lih_sto3g, problem


def _sparse(op, n):
    from openfermion import get_sparse_operator

    return get_sparse_operator(_as_fermion_operator(op), n_qubits=n)


def _fock_index(det, n):
    """OpenFermion basis index of a determinant (bit p = spin-orbital p)."""
    return sum(1 << (n - 1 - p) for p in range(n) if det >> p & 1)


def test_apply_matches_openfermion_matrix():
    rng = np.random.default_rng(4)
    n = 7
    op = random_op(rng, n, 60, 7)
    m = _sparse(op, n).toarray()
    dets = [int(d) for d in rng.choice(2 ** n, size=12, replace=False)]
    state = {d: complex(rng.standard_normal(), rng.standard_normal()) for d in dets}
    vec = np.zeros(2 ** n, complex)
    for d, a in state.items():
        vec[_fock_index(d, n)] = a
    expect = m @ vec
    got = _detspace.apply(op, state, n)
    dense = np.zeros(2 ** n, complex)
    for d, a in got.items():
        dense[_fock_index(d, n)] = a
    np.testing.assert_allclose(dense, expect, atol=1e-12)
    np.testing.assert_allclose(_detspace.apply_fock(op, vec, n), expect, atol=1e-12)


@pytest.mark.parametrize("call, error", [
    (lambda: _detspace.apply({((0, 1),): 1.0}, {1 << 5: 1.0}, 4), ValueError),
    (lambda: _detspace.apply({((0, 1),): 1.0}, {-1: 1.0}, 4), ValueError),
    (lambda: _detspace.apply({((0, 1),): 1.0}, [], 4), TypeError),
    (lambda: _detspace.apply_fock({((0, 1),): 1.0}, [0j] * 8, 4), ValueError),
    (lambda: _detspace.lowest_eigenvalue({((64, 1),): 1.0}, 64, 1), ValueError),
    (lambda: _detspace.lowest_eigenvalue({((0, 1), (0, 0)): 1.0}, 80, 1), ValueError),
])
def test_refuses_bad_input(call, error):
    with pytest.raises(error):
        call()


def test_widest_determinants():
    # 64 spin-orbitals; the string of 31 electrons below 63 gives the sign.
    op = {((63, 1), (0, 0)): 1.0}
    x = (1 << 32) - 1
    assert _detspace.apply(op, {x: 1.0}, 64) == {(x ^ 1) | (1 << 63): -1.0}
    assert _detspace.lowest_eigenvalue(
        {((63, 1), (63, 0)): -2.0, ((0, 1), (0, 0)): -1.0}, 64, 1) == pytest.approx(-2.0)


# ---------------------------------------------------------------------------
# E(theta) = Re <psi|H|psi>, psi = exp(theta A)|HF>

def _model_energies(h, gen, occupied, n_orb, thetas):
    """The reference evaluation on the whole Fock space."""
    from scipy.sparse.linalg import expm_multiply

    nq = 2 * n_orb
    hs, gs = _sparse(h, nq), _sparse(gen, nq)
    hf = np.zeros(hs.shape[0], complex)
    hf[sum(2 ** (nq - 1 - p) for p in occupied)] = 1.0
    out = []
    for t in thetas:
        psi = expm_multiply(t * gs, hf)
        out.append(float(np.vdot(psi, hs @ psi).real))
    return np.array(out)


_GENERATORS = {
    "unit double": anti_hermitian([(double(0, 1, 6, 7), 1.0)]),
    "doubles and singles": anti_hermitian([
        (double(0, 1, 6, 7), 0.7), (double(2, 3, 4, 5), -0.4 + 0.2j),
        (double(0, 3, 4, 9), 0.3j), (((8, 1), (2, 0)), 0.5),
        (((6, 1), (6, 0)), 0.25j),
    ]),
    "three-body": anti_hermitian([
        (((10, 1), (8, 1), (6, 1), (3, 0), (1, 0), (0, 0)), 0.9),
        (double(0, 1, 6, 7), 0.2),
    ]),
    "changes particle number": anti_hermitian([(((5, 1),), 0.6), (((1, 0),), 0.3j)]),
    "empty": {},
}


@pytest.mark.parametrize("name", list(_GENERATORS))
def test_rotation_energy_matches_full_fock_space(name):
    prob = lih_sto3g()
    h, gen = prob.hamiltonian.terms, _GENERATORS[name]
    thetas = np.concatenate([np.linspace(-11 * math.pi / 20, 11 * math.pi / 20, 9), [0.0137, 2.9]])
    evaluator = _detspace.RotationEnergy(h, gen, prob.occupied, prob.n_orb)
    got = np.array([evaluator.energy(t) for t in thetas])
    expect = _model_energies(h, gen, prob.occupied, prob.n_orb, thetas)
    np.testing.assert_allclose(got, expect, rtol=0, atol=1e-12)
    # The start of the rotation is the Hartree-Fock determinant.
    assert evaluator.energy(0.0) == pytest.approx(prob.e_ref, abs=TOL.energy)


def test_rotation_energy_ignores_occupied_order():
    prob = lih_sto3g()
    gen = _GENERATORS["doubles and singles"]
    occ = sorted(prob.occupied)
    a = _detspace.RotationEnergy(prob.hamiltonian.terms, gen, occ, prob.n_orb)
    b = _detspace.RotationEnergy(prob.hamiltonian.terms, gen, occ[::-1], prob.n_orb)
    for t in (-0.9, 0.3, 1.4):
        assert a.energy(t) == b.energy(t)


@pytest.mark.parametrize("args, error", [
    (({}, {}, [0, 0], 2), ValueError),                  # repeated index
    (({}, {}, [4], 2), ValueError),                     # outside 2*n_orb
    (({}, {}, [-1], 2), ValueError),
    (({((4, 1), (4, 0)): 1.0}, {}, [0], 2), ValueError),
    (({}, {((0, 1), (5, 0)): 1.0}, [0], 2), ValueError),
    (({}, {}, [0], 33), ValueError),
    (({}, {}, [0], "x"), ValueError),
    (([], {}, [0], 2), TypeError),
    (({}, {}, 3, 2), TypeError),
])
def test_rotation_energy_refuses_bad_input(args, error):
    with pytest.raises(error):
        _detspace.RotationEnergy(*args)


def test_rotation_energy_at_thirteen_orbitals():
    # H2O/6-31G: 26 spin-orbitals, far beyond a Fock-space vector.
    prob = problem(H2O, "6-31g")
    assert prob.n_orb == 13
    h = prob.hamiltonian.terms
    i, j, a, b = 8, 9, 10, 11
    tau = double(i, j, a, b)
    gen = anti_hermitian([(tau, 1.0)])
    evaluator = _detspace.RotationEnergy(h, gen, prob.occupied, prob.n_orb)
    assert evaluator.n_states == 2
    # psi = cos t |HF> + sin t tau|HF>: the closed form, its matrix elements
    # taken term by term outside the engine.
    two = TwoLevel.of(h, tau, prob.occupied)
    assert two.e0 == pytest.approx(prob.e_ref, abs=TOL.energy)
    for t in (-1.2, -0.05, 0.4, 1.5):
        assert evaluator.energy(t) == pytest.approx(two.energy(t), abs=1e-11)

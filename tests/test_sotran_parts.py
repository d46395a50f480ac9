"""sotran's building blocks: factor exponentials, DIIS, the active-space inputs
and the sector matrices (checked against OpenFermion's number-preserving
builder and against dense matrix exponentials)."""

import math
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
from openfermion import FermionOperator, hermitian_conjugated
from openfermion.linalg import get_number_preserving_sparse_operator

from tesvar.methods import sotran

from _problems import h2, lih_sto3g, problem

H4 = tuple(("H", (0.0, 0.0, 1.0 * i)) for i in range(4))


# --- factor exponentials -----------------------------------------------------------

ROT = sp.csc_matrix(np.array([[0.0, -1.0], [1.0, 0.0]]))
NIL = sp.csc_matrix(np.array([[0.0, 0.0], [1.0, 0.0]]))
E0 = np.array([1.0 + 0j, 0.0])


@pytest.mark.parametrize("t", [0.3, -1.2, math.pi / 2, 2.5])
def test_unitary_factor_rotates(t):
    assert np.allclose(sotran._apply_exp(ROT, t, E0, True), [math.cos(t), math.sin(t)], atol=1e-15)


def test_similarity_factor_is_exact_and_undone():
    v = sotran._apply_exp(NIL, 0.7, E0, False)
    assert np.array_equal(v, [1.0, 0.7])
    assert np.array_equal(sotran._apply_exp(NIL, -0.7, v, False), E0)


@pytest.mark.parametrize("t", [0, 0.0, -0.0, np.float64(0.0)])
@pytest.mark.parametrize("hermitian", [True, False])
def test_zero_amplitude_returns_the_state_itself(t, hermitian):
    assert sotran._apply_exp(ROT, t, E0, hermitian) is E0


def test_nan_amplitude_forms_the_products():
    assert np.isnan(sotran._apply_exp(ROT, float("nan"), E0, True)).all()


def _generators(n_so, n_elec, hermitian, kinds=("sd",)):
    out = []
    for occ, vir in sotran._enumerate_pool(n_so, n_elec, kinds[0]):
        tau = sotran._tau_operator(occ, vir)
        gen = tau - hermitian_conjugated(tau) if hermitian else tau
        out.append(sotran._sector_matrix(gen, n_so, n_elec))
    return out


@pytest.mark.parametrize("hermitian", [True, False])
def test_ansatz_is_the_ordered_product_of_dense_exponentials(hermitian):
    Sgs = _generators(6, 2, hermitian)
    rng = np.random.default_rng(7)
    amps = rng.normal(scale=0.4, size=len(Sgs))
    state = rng.normal(size=Sgs[0].shape[0]) + 1j * rng.normal(size=Sgs[0].shape[0])
    U = np.eye(Sgs[0].shape[0])
    for S, t in zip(Sgs, amps):  # first entry leftmost
        U = U @ scipy.linalg.expm(t * S.toarray())
    assert np.allclose(sotran._apply_ansatz(Sgs, amps, state, hermitian), U @ state, atol=1e-12)
    back = sotran._apply_ansatz_dagger(Sgs, amps, U @ state, hermitian)
    assert np.allclose(back, state, atol=1e-12)
    if hermitian:
        assert np.allclose(U.conj().T @ U, np.eye(len(U)), atol=1e-12)


def test_ansatz_applies_the_last_entry_first():
    A = sp.csc_matrix(np.array([[0.0, 0, 0], [1, 0, 0], [0, 0, 0]]))
    C = sp.csc_matrix(np.array([[0.0, 0, 0], [0, 0, 0], [0, 1, 0]]))
    v = np.array([1.0 + 0j, 0, 0])
    # E0 = exp(C) acting after E1 = exp(A): A moves 0 -> 1, then C moves 1 -> 2.
    out = sotran._apply_ansatz([C, A], [1.0, 1.0], v, False)
    assert np.allclose(out, [1.0, 1.0, 1.0])
    out = sotran._apply_ansatz([A, C], [1.0, 1.0], v, False)
    assert np.allclose(out, [1.0, 1.0, 0.0])


@pytest.mark.parametrize("amps", [[], [0.0, 0.0]])
@pytest.mark.parametrize("fn", ["_apply_ansatz", "_apply_ansatz_dagger"])
def test_ansatz_without_products_returns_the_state(fn, amps):
    Sgs = [ROT, ROT][: len(amps)]
    assert getattr(sotran, fn)(Sgs, np.array(amps), E0, True) is E0


# --- DIIS --------------------------------------------------------------------------

def test_diis_first_call_returns_its_argument():
    d = sotran._DIIS()
    t = np.array([0.1, 0.2])
    assert d.extrapolate(t, np.array([1.0, 0.0])) is t
    assert (d.max_vec, d.start, len(d.t_hist), len(d.e_hist)) == (8, 2, 1, 1)
    t[0] = 9.0  # the history keeps a copy
    assert d.t_hist[0][0] == 0.1


@pytest.mark.parametrize("errors, weights", [
    ([[1.0, 0.0], [0.0, 1.0]], [0.5, 0.5]),
    ([[2.0], [-1.0]], [1 / 3, 2 / 3]),
    ([[1.0, 1.0], [1.0, -1.0], [3.0, 0.0]], None),
])
def test_diis_weights_minimise_the_combined_error(errors, weights):
    d = sotran._DIIS()
    ts = [np.array([1.0 * k, 10.0 - k]) for k in range(len(errors))]
    for t, e in zip(ts, errors):
        out = d.extrapolate(t, np.array(e))
    E = np.array(errors)
    B = np.block([[E @ E.T, -np.ones((len(E), 1))], [-np.ones((1, len(E))), np.zeros((1, 1))]])
    c = np.linalg.solve(B, np.r_[np.zeros(len(E)), -1.0])[:-1]
    if weights is not None:
        assert np.allclose(c, weights)
    assert np.allclose(out, sum(ci * ti for ci, ti in zip(c, ts)), atol=1e-14)


def test_diis_singular_system_keeps_the_plain_update():
    d = sotran._DIIS()
    d.extrapolate(np.array([1.0]), np.array([0.0]))
    t = np.array([2.0])
    assert d.extrapolate(t, np.array([0.0])) is t
    assert len(d.t_hist) == 2


def test_diis_history_slides_over_the_last_max_vec_calls():
    d = sotran._DIIS(max_vec=8)
    for k in range(1, 10):
        d.extrapolate(np.array([float(k)]), np.array([float(k) * (-1) ** k]))
    assert [t[0] for t in d.t_hist] == [float(k) for k in range(2, 10)]
    assert len(d.e_hist) == 8


def test_diis_start_one_solves_with_one_pair():
    d = sotran._DIIS(1, 1)
    t = np.array([0.3, -0.4])
    out = d.extrapolate(t, np.array([0.1, 0.2]))
    assert out is not t and np.allclose(out, t)


def test_diis_equal_vectors_come_back():
    d = sotran._DIIS(start=2)
    t = np.array([0.25, -0.5, 1.0])
    d.extrapolate(t, np.array([0.1, 0.0, 0.3]))
    assert np.allclose(d.extrapolate(t, np.array([0.0, -0.2, 0.1])), t, atol=1e-15)


def test_diis_refuses_mismatched_and_complex_errors():
    d = sotran._DIIS()
    d.extrapolate(np.array([1.0]), np.array([1.0]))
    with pytest.raises(ValueError):
        d.extrapolate(np.array([1.0, 2.0]), np.array([1.0, 2.0]))
    assert len(d.t_hist) == 2  # appended before the failure
    with pytest.raises(TypeError, match="real"):
        sotran._DIIS(start=1).extrapolate(np.array([1.0]), np.array([1j]))


# --- active-space inputs -----------------------------------------------------------

def _fake(n_core=0, n_vir=0, n_act=2, extras=None):
    terms = {(): 1.5, ((0, 1), (0, 0)): -0.5}
    return SimpleNamespace(hamiltonian=SimpleNamespace(terms=terms), n_orb=n_core + n_act + n_vir,
                           n_elec=2 + 2 * n_core, n_core=n_core, n_vir=n_vir, n_act=n_act,
                           n_act_elec=2, extras={} if extras is None else extras)


def test_full_space_uses_the_problem_hamiltonian_without_the_projector(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "tesvar.downfold.projector", None)
    prob = _fake()
    H, n_so, n_elec = sotran._active_hamiltonian(prob)
    assert (H, n_so, n_elec) == (prob.hamiltonian.terms, 4, 2)
    assert H is not prob.hamiltonian.terms and type(H) is dict
    H[()] = 0.0
    assert prob.hamiltonian.terms[()] == 1.5


@pytest.mark.parametrize("n_core, n_vir", [(0, 1), (1, 0), (1, 2)])
def test_frozen_orbitals_go_through_the_projector(monkeypatch, n_core, n_vir):
    from tesvar.downfold import projector

    seen = []

    def fake_downfold(op, prob):
        seen.append((op, prob))
        return {"folded": 1}

    monkeypatch.setattr(projector, "downfold_to_active", fake_downfold)
    prob = _fake(n_core=n_core, n_vir=n_vir)
    out = sotran._active_hamiltonian(prob)
    assert out == ({"folded": 1}, 4, 2)
    (op, p), = seen
    assert p is prob and op == prob.hamiltonian.terms and op is not prob.hamiltonian.terms


@pytest.mark.parametrize("n_core, n_vir, extras, n_so, expected", [
    (0, 0, {}, 4, [0, 1, 2, 3]),
    (0, 0, {"eps": None}, 4, [0, 1, 2, 3]),
    (0, 0, {"h1": 1}, 3, [0, 1, 2]),
    (0, 0, {"eps": [-0.5, 0.7]}, 4, [-0.5, -0.5, 0.7, 0.7]),
    (0, 0, {"eps": [-0.5, 0.7, 0.9]}, 4, [-0.5, -0.5, 0.7, 0.7]),
    (0, 0, {"eps": [-0.5]}, 4, [0, 1, 2, 3]),
    (1, 1, {"eps": [-2.0, -0.5, 0.7, 1.1]}, 4, [-0.5, -0.5, 0.7, 0.7]),
    (1, 0, {"eps": [-0.5, 0.7]}, 4, [0, 1, 2, 3]),
])
def test_active_orbital_energies(n_core, n_vir, extras, n_so, expected):
    prob = _fake(n_core=n_core, n_vir=n_vir, extras=extras)
    out = sotran._active_orbital_energies(prob, n_so)
    assert out.dtype == np.float64 and out.tolist() == expected
    if extras.get("eps") is not None:
        assert out is not extras["eps"]


def test_as_fermion_operator_keeps_terms_as_given():
    raw = {((0, 0), (1, 1)): 2, (): 0.5, ((1, 1), (1, 0)): 1e-15}
    op = sotran._as_fermion_operator(raw)
    assert isinstance(op, FermionOperator)
    assert list(op.terms) == list(raw)  # not normal-ordered, nothing dropped
    assert all(type(c) is complex for c in op.terms.values())
    assert sotran._as_fermion_operator({}).terms == {}
    fo = FermionOperator("1^ 0", 0.5)
    assert sotran._as_fermion_operator(fo) is fo


# --- sector matrices against OpenFermion's builder ------------------------------------

def _of_matrix(op, n_so, n_elec):
    ref = [i < n_elec for i in range(n_so)]
    return get_number_preserving_sparse_operator(op, n_so, n_elec, spin_preserving=False,
                                                 reference_determinant=ref)


@pytest.mark.parametrize("prob", [h2, lambda: problem(H4), lih_sto3g], ids=["h2", "h4", "lih"])
def test_hamiltonian_sector_matrix_equals_openfermions(prob):
    p = prob()
    H_active, n_so, n_elec = sotran._active_hamiltonian(p)
    op = sotran._as_fermion_operator(H_active)
    mine = sotran._sector_matrix(op, n_so, n_elec)
    ref = _of_matrix(op, n_so, n_elec)
    assert mine.shape == ref.shape
    assert abs(mine - ref).max() < 1e-12
    assert mine[0, 0].real == pytest.approx(p.e_ref, abs=1e-10)  # the reference is index 0
    # the dictionary itself gives the same matrix
    assert abs(sotran._sector_matrix(H_active, n_so, n_elec) - mine).max() == 0


@pytest.mark.parametrize("hermitian", [True, False])
@pytest.mark.parametrize("n_so, n_elec, kind", [(8, 4, "gsd"), (10, 3, "sd")])
def test_generator_sector_matrices_equal_openfermions(n_so, n_elec, kind, hermitian):
    for occ, vir in sotran._enumerate_pool(n_so, n_elec, kind):
        tau = sotran._tau_operator(occ, vir)
        gen = tau - hermitian_conjugated(tau) if hermitian else tau
        diff = sotran._sector_matrix(gen, n_so, n_elec) - _of_matrix(gen, n_so, n_elec)
        assert diff.count_nonzero() == 0, (occ, vir)


@pytest.mark.parametrize("op, n_so, n_elec, err, phrase", [
    (FermionOperator("1^", 1.0), 4, 2, ValueError, "electron number"),
    (FermionOperator("5^ 0", 1.0), 4, 2, ValueError, "outside"),
    ({(): 1.0}, 70, 2, ValueError, "at most 64"),
    ({(): 1.0}, 4, 5, ValueError, "cannot place 5 electrons"),
    ({(): 1.0}, 60, 30, ValueError, "more than"),
])
def test_sector_matrix_refuses_what_it_cannot_hold(op, n_so, n_elec, err, phrase):
    with pytest.raises(err, match=phrase):
        sotran._sector_matrix(op, n_so, n_elec)

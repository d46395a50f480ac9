"""Problem builder: the Hamiltonian against PySCF (RHF, FCI, CASCI) and OpenFermion."""

import itertools

import numpy as np
import pytest

from _oracles import TOL, fock_matrix, lowest_eigenvalue
from _problems import H2, H2O, LIH, calculation, h2, h2o_sto3g, lih_sto3g, problem
from tesvar.core.hamiltonian import build_problem


@pytest.fixture(autouse=True)
def _one_thread():
    # The molecules here are tiny: extra OpenMP threads only add overhead.
    from pyscf import lib

    with lib.with_omp_threads(1):
        yield


# --- brute force over determinants (bit p set = spin-orbital p occupied) ---

def _window_dets(prob):
    """Sz = 0 determinants with the core filled, outer virtuals empty, active sector fixed."""
    core = sum(1 << p for p in range(2 * prob.n_core))
    orbs = range(prob.n_core, prob.n_core + prob.n_act)
    half = prob.n_act_elec // 2
    return [core + sum(1 << 2 * p for p in up) + sum(1 << 2 * p + 1 for p in down)
            for up in itertools.combinations(orbs, half)
            for down in itertools.combinations(orbs, half)]


def _lowest(terms, dets):
    mat = fock_matrix(terms, basis=dets)
    assert np.allclose(mat, mat.conj().T, atol=1e-12)
    assert np.abs(mat.imag).max() < 1e-14
    return lowest_eigenvalue(mat, "Hamiltonian block")


def _rhf(atoms, basis="sto-3g"):
    from pyscf import gto, scf

    mol = gto.M(atom=[[s, xyz] for s, xyz in atoms], basis=basis, unit="Angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.conv_tol = 1e-12
    mf.kernel()
    return mf


# --- energies -------------------------------------------------------------

def test_hf_determinant_of_terms_is_rhf_energy():
    prob = h2o_sto3g()
    det = sum(1 << p for p in prob.occupied)
    e_det = fock_matrix(prob.hamiltonian.terms, basis=[det])[0, 0]
    e_rhf = _rhf(H2O).e_tot
    assert abs(e_det.imag) < 1e-14
    assert e_det.real == pytest.approx(e_rhf, abs=TOL.pyscf)
    assert prob.e_ref == pytest.approx(e_rhf, abs=TOL.pyscf)


# He/STO-3G: two electrons fill the basis's one orbital, as many as it holds.
@pytest.mark.parametrize("atoms", [H2, LIH, (("He", (0.0, 0.0, 0.0)),)], ids=["h2", "lih", "he"])
def test_full_space_lowest_eigenvalue_is_pyscf_fci(atoms):
    from pyscf import fci

    prob = problem(atoms)
    e_fci = fci.FCI(_rhf(atoms)).kernel()[0]
    assert _lowest(prob.hamiltonian.terms, _window_dets(prob)) == pytest.approx(
        e_fci, abs=TOL.pyscf)


def test_terms_equal_openfermion_interaction_operator():
    from openfermion import InteractionOperator, get_fermion_operator, normal_ordered
    from openfermion.chem.molecular_data import spinorb_from_spatial

    prob = lih_sto3g()
    h1, eri, e_nuc = prob.extras["h1"], prob.extras["eri"], prob.extras["e_nuc"]
    one, two = spinorb_from_spatial(h1, np.asarray(eri).transpose(0, 2, 3, 1))
    ref = normal_ordered(get_fermion_operator(InteractionOperator(e_nuc, one, 0.5 * two)))
    ref = {t: c for t, c in ref.terms.items() if abs(c) > 1e-12}
    terms = prob.hamiltonian.terms
    assert set(terms) == set(ref)
    assert max(abs(terms[t] - ref[t]) for t in ref) < 1e-12
    assert terms[()] == e_nuc
    for term, coef in terms.items():
        assert type(coef) is complex and abs(coef) >= 1e-12
        assert all(type(p) is int and type(a) is int for p, a in term)


# --- active windows ---------------------------------------------------------

def test_manual_window_counts_and_casci():
    from pyscf import mcscf

    prob = problem(H2O, n_core=1, n_act=5)
    assert (prob.n_orb, prob.n_elec, prob.n_core, prob.n_act, prob.n_act_elec, prob.n_vir) \
        == (7, 10, 1, 5, 8, 1)
    assert prob.occupied == set(range(10)) and type(prob.occupied) is set
    mf = _rhf(H2O)
    e_cas = mcscf.CASCI(mf, 5, 8).kernel()[0]
    assert _lowest(prob.hamiltonian.terms, _window_dets(prob)) == pytest.approx(
        e_cas, abs=TOL.pyscf)
    assert np.allclose(prob.extras["eps"], mf.mo_energy, atol=1e-7)
    assert prob.extras["qforte_geometry"] is None


def test_full_space_offers_geometry_to_qforte():
    prob = h2()
    assert prob.extras["qforte_geometry"] == [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]
    assert prob.extras["qforte_basis"] == "sto-3g"
    assert (prob.n_core, prob.n_vir, prob.n_act, prob.n_act_elec) == (0, 0, 2, 2)


def test_avas_window_keeps_rhf_determinant():
    from pyscf.mcscf import avas

    prob = build_problem(calculation(H2O, active_space="avas", avas_aos=["O 2p", "H 1s"]))
    mf = _rhf(H2O)
    n_act, n_act_elec, _ = avas.avas(mf, ["O 2p", "H 1s"], verbose=0)
    assert (prob.n_act, prob.n_act_elec) == (n_act, n_act_elec)
    assert prob.n_core + prob.n_act + prob.n_vir == prob.n_orb
    assert prob.e_ref == pytest.approx(mf.e_tot, abs=TOL.pyscf)


def test_orbital_optimisation_reaches_casscf_energy():
    from pyscf import mcscf

    calc = calculation(LIH, active_space="manual", n_act=3, n_act_elec=2,
                       orbital_opt=True, oo_multistart=2)
    prob = build_problem(calc)
    mf = _rhf(LIH)
    mc = mcscf.CASSCF(mf, 3, 2)
    mc.verbose = 0
    e_casscf = mc.kernel()[0]
    # Same window, optimised orbitals: its CASCI is the (best) CASSCF energy.
    e_window = _lowest(prob.hamiltonian.terms, _window_dets(prob))
    assert e_window <= e_casscf + 1e-7
    assert e_window == pytest.approx(e_casscf, abs=1e-5)
    # e_ref is the determinant value in the optimised orbitals.
    det = sum(1 << p for p in prob.occupied)
    assert prob.e_ref == pytest.approx(fock_matrix(prob.hamiltonian.terms, basis=[det])[0, 0].real,
                                       abs=TOL.energy)
    assert prob.e_ref >= mf.e_tot - 1e-9
    # Orbital energies are the diagonal of a Fock matrix that is diagonal inside
    # each block (core, active occupied, active virtual, outer virtual).
    h1, eri = prob.extras["h1"], prob.extras["eri"]
    o = slice(0, prob.n_elec // 2)
    fock = h1 + 2 * np.einsum("pqii->pq", eri[:, :, o, o]) - np.einsum("piiq->pq", eri[:, o, o, :])
    assert np.allclose(np.diag(fock), prob.extras["eps"], atol=1e-10)
    edges = [0, prob.n_core, prob.n_core + prob.n_act_elec // 2, prob.n_core + prob.n_act,
             prob.n_orb]
    for lo, hi in zip(edges, edges[1:]):
        blk = fock[lo:hi, lo:hi]
        assert np.allclose(blk, np.diag(np.diag(blk)), atol=1e-7)


# --- what cannot be honoured --------------------------------------------------

@pytest.mark.parametrize("rem, atoms, phrase", [
    ({"reference": "uhf"}, H2O, "reference 'uhf'"),
    ({"multiplicity": 3}, H2O, "multiplicity 3"),
    ({"active_space": "avas"}, H2O, "set avas_aos"),
    ({"active_space": "manual", "n_act": 4, "n_act_elec": 3}, H2O, "odd"),
    ({"active_space": "manual", "n_act": 2, "n_act_elec": 6}, H2O, "does not fit"),
    ({"active_space": "manual", "n_act": 7, "n_act_elec": 8}, H2O, "exceeds the 7 orbitals"),
    ({"active_space": "manual", "n_act": 7, "n_act_elec": 12}, H2O, "exceeds the 10 electrons"),
    ({"active_space": "manual", "n_act": 0, "n_act_elec": 0}, H2O, "at least 1"),
    pytest.param({"basis": "no-such-basis"}, H2O, "cannot build the molecule",
                 marks=pytest.mark.filterwarnings("ignore::UserWarning")),
    ({"charge": 1}, H2O, "charge 1"),
    ({}, [], "no atoms"),
], ids=["uhf", "triplet", "avas-empty", "odd-core", "overfull", "window", "too-many",
        "empty-window", "basis", "odd-electrons", "no-atoms"])
def test_refusals(rem, atoms, phrase):
    calc = calculation(atoms, **rem)
    with pytest.raises(ValueError, match=phrase):
        build_problem(calc)

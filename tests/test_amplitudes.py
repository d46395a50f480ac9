"""Doubles amplitudes from PySCF on the problem's own integrals."""

import gc
import sys
import warnings
import weakref
from types import SimpleNamespace

import numpy as np
import pytest

from pyscf import ao2mo, cc, gto, mp, scf
from pyscf.cc import ccd as pyscf_ccd

from tesvar.core import amplitudes
compute_t2 = amplitudes.compute_t2

import _problems


def _rhf(atom):
    mol = gto.M(atom=atom, basis="sto-3g", verbose=0)
    mf = scf.RHF(mol)
    mf.conv_tol = 1e-12
    mf.kernel()
    assert mf.converged
    return mf


def _problem(mf, n_core=0, n_act=None):
    """The problem record in the RHF orbitals: MO integrals, 4-fold packed ERIs."""
    mol, c = mf.mol, mf.mo_coeff
    n = c.shape[1]
    extras = {
        "h1": c.T @ mf.get_hcore() @ c,
        "eri": ao2mo.kernel(mol, c),
        "e_nuc": mol.energy_nuc(),
        "eps": mf.mo_energy,
    }
    return SimpleNamespace(
        extras=extras, n_orb=n, n_elec=mol.nelectron, n_core=n_core,
        n_act=n - n_core if n_act is None else n_act,
        occupied=set(range(mol.nelectron)),
    )


def _with(problem, **changes):
    """A copy of the problem with some attributes or extras entries replaced."""
    extras = dict(problem.extras)
    attrs = dict(vars(problem), extras=extras)
    for key, value in changes.items():
        (extras if key in extras else attrs)[key] = value
    return SimpleNamespace(**attrs)


@pytest.fixture(scope="module")
def h2o():
    mf = _rhf("O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692")
    return mf, _problem(mf, n_core=1, n_act=4)


@pytest.fixture(scope="module")
def h2():
    mf = _rhf("H 0 0 0; H 0 0 0.74")
    return mf, _problem(mf)


def _pyscf_t2(mf, kind):
    if kind == "mp2_screened":
        solver = mp.MP2(mf)
    elif kind == "ccd_screened":
        solver = pyscf_ccd.CCD(mf)
    else:
        solver = cc.CCSD(mf)
    solver.verbose = 0
    solver.kernel()
    return solver.t2


@pytest.mark.parametrize("kind", ["mp2_screened", "ccd_screened", "ccsd_screened", "", "all_doubles"])
def test_amplitudes_equal_pyscf_runs_on_the_molecule(h2o, kind, no_warnings):
    mf, problem = h2o
    t2 = compute_t2(problem, kind)
    ref = _pyscf_t2(mf, kind)
    nocc = problem.n_elec // 2
    nvir = problem.n_orb - nocc
    assert isinstance(t2, np.ndarray) and t2.shape == (nocc, nocc, nvir, nvir)
    np.testing.assert_allclose(t2, ref, rtol=0, atol=1e-8)
    assert np.abs(t2).max() > 1e-3


def test_kinds_differ_on_water(h2o):
    # Guards the comparisons above against all three kinds computing the same thing.
    _, problem = h2o
    mp2, ccd, ccsd = (compute_t2(problem, k) for k in ("mp2_screened", "ccd_screened", "ccsd_screened"))
    assert np.abs(mp2 - ccsd).max() > 1e-4
    assert np.abs(ccd - ccsd).max() > 1e-6


def _doubles_energy(t2, eri, n_orb):
    """Σ t2[i,j,a,b]·(2(ia|jb) − (ib|ja)): independent of the orbitals' phases."""
    nocc = t2.shape[0]
    eri = ao2mo.restore(1, np.asarray(eri), n_orb)
    ovov = eri[:nocc, nocc:, :nocc, nocc:]
    return np.einsum("ijab,iajb->", t2, 2 * ovov - ovov.transpose(0, 3, 2, 1))


@pytest.mark.parametrize("kind", ["mp2_screened", "ccd_screened", "ccsd_screened"])
def test_amplitudes_on_a_built_problem_equal_pyscf(kind):
    # The built problem's orbitals may differ in phase from a fresh RHF, so
    # compare a phase-free contraction of the amplitudes.
    problem = _problems.h2o_sto3g()
    mf = _rhf([[s, xyz] for s, xyz in _problems.H2O])
    ref = _pyscf_t2(mf, kind)
    got = _doubles_energy(compute_t2(problem, kind), problem.extras["eri"], problem.n_orb)
    want = _doubles_energy(ref, ao2mo.kernel(mf.mol, mf.mo_coeff), problem.n_orb)
    assert got == pytest.approx(want, abs=1e-6)  # the builder's SCF tolerance
    assert abs(want) > 1e-2


@pytest.mark.parametrize("layout", ["full", "s4", "s8"])
def test_eri_layouts_give_the_same_amplitudes(h2o, layout):
    mf, problem = h2o
    n = problem.n_orb
    eri = ao2mo.restore({"full": 1, "s4": 4, "s8": 8}[layout], problem.extras["eri"], n)
    t2 = compute_t2(_with(problem, eri=eri), "mp2_screened")
    np.testing.assert_allclose(t2, _pyscf_t2(mf, "mp2_screened"), rtol=0, atol=1e-10)


def test_ccd_equals_ccsd_on_h2():
    # In minimal-basis H2 the singles vanish by symmetry, so CCD and CCSD agree.
    problem = _problems.h2()
    ccd, ccsd = compute_t2(problem, "ccd_screened"), compute_t2(problem, "ccsd_screened")
    assert ccd.shape == (1, 1, 1, 1)
    np.testing.assert_allclose(ccd, ccsd, rtol=0, atol=1e-9)
    assert abs(ccd[0, 0, 0, 0]) > 1e-2


class _Recorder:
    """Replaces pyscf.cc.CCSD with a subclass that records its solvers and the
    singles each update receives."""

    def __init__(self, monkeypatch, max_cycle=None):
        self.solvers = []  # weak references
        self.t1_in = []
        self.last = None
        rec = self

        class Recording(cc.ccsd.CCSD):
            def __init__(self, mf):
                super().__init__(mf)
                if max_cycle is not None:
                    self.max_cycle = max_cycle
                rec.solvers.append(weakref.ref(self))

            def update_amps(self, t1, t2, eris):
                rec.t1_in.append(np.abs(t1).max())
                return super().update_amps(t1, t2, eris)

            def kernel(self, *args, **kwargs):
                out = super().kernel(*args, **kwargs)
                rec.last = SimpleNamespace(t1=self.t1, t2=self.t2, converged=self.converged)
                return out

        monkeypatch.setattr(cc, "CCSD", Recording)


@pytest.mark.parametrize("kind, singles_zero", [("ccd_screened", True), ("ccsd_screened", False)])
def test_ccd_holds_the_singles_at_zero(h2o, monkeypatch, kind, singles_zero):
    _, problem = h2o
    rec = _Recorder(monkeypatch)
    t2 = compute_t2(problem, kind)
    assert len(rec.solvers) == 1 and len(rec.t1_in) > 2
    assert rec.last.converged
    # The returned tensor is the run's own doubles, not a copy.
    assert t2 is rec.last.t2
    if singles_zero:
        assert max(rec.t1_in) == 0.0
        assert not np.any(rec.last.t1)
    else:
        assert max(rec.t1_in) > 1e-6


@pytest.mark.parametrize("kind", ["ccd_screened", "ccsd_screened"])
def test_solver_is_released_after_the_run(h2o, monkeypatch, kind):
    _, problem = h2o
    rec = _Recorder(monkeypatch)
    compute_t2(problem, kind)
    rec.last = None
    gc.collect()
    assert rec.solvers and rec.solvers[0]() is None


@pytest.mark.parametrize("kind", ["ccd_screened", "ccsd_screened", "anything"])
def test_unconverged_coupled_cluster_falls_back_to_mp2_with_a_warning(h2o, monkeypatch, kind):
    mf, problem = h2o
    rec = _Recorder(monkeypatch, max_cycle=1)
    with pytest.warns(RuntimeWarning, match="did not converge.*MP2"):
        t2 = compute_t2(problem, kind)
    assert rec.last is not None and not rec.last.converged
    np.testing.assert_allclose(t2, _pyscf_t2(mf, "mp2_screened"), rtol=0, atol=1e-10)


@pytest.mark.parametrize("n_elec, occ", [(2, [2.0, 0.0]), (4, [2.0, 2.0]), (0, [0.0, 0.0])])
def test_mean_field_is_built_from_the_problem(h2, monkeypatch, n_elec, occ):
    _, problem = h2
    problem = _with(problem, n_elec=n_elec)
    seen = {}

    class FakeMP2:
        def __init__(self, mf):
            seen["mf"] = mf
            self.t2 = np.full((1, 1, 1, 1), 0.5)

        def kernel(self):
            seen["verbose"] = self.verbose
            return 0.0, self.t2

    monkeypatch.setattr(mp, "MP2", FakeMP2)
    t2 = compute_t2(problem, "mp2_screened")
    mf, x = seen["mf"], problem.extras
    assert seen["verbose"] == 0
    assert mf.mol.nelectron == n_elec and mf.mol.spin == 0 and mf.mol.incore_anyway
    assert mf.mol.natm == 0
    assert mf.get_hcore() is x["h1"] and mf.get_hcore(mf.mol, None) is x["h1"]
    assert mf.energy_nuc() is x["e_nuc"]
    s1, s2 = mf.get_ovlp(mf.mol), mf.get_ovlp()
    assert s1 is not s2 and np.array_equal(s1, np.eye(2))
    for fn in (mf.get_hcore, mf.get_ovlp, mf.energy_nuc):
        with pytest.raises(TypeError):
            fn(mol=mf.mol)
    np.testing.assert_array_equal(mf._eri, ao2mo.restore(8, x["eri"], 2))
    np.testing.assert_array_equal(mf.mo_coeff, np.eye(2))
    assert mf.mo_occ.dtype == float and mf.mo_occ.tolist() == occ
    assert mf.mo_energy is x["eps"] and mf.converged is True
    assert isinstance(t2, np.ndarray) and t2[0, 0, 0, 0] == 0.5


def test_mp2_never_runs_coupled_cluster(h2o, monkeypatch):
    _, problem = h2o
    rec = _Recorder(monkeypatch)
    compute_t2(problem, "mp2_screened")
    assert rec.solvers == []


@pytest.mark.parametrize("kind", [None, b"mp2_screened", type("S", (str,), {})("mp2_screened"), 0])
def test_kind_must_be_exactly_a_string_before_pyscf_loads(h2, monkeypatch, kind):
    _, problem = h2
    # With PySCF made unimportable, a good kind fails at the import ...
    for name in [m for m in sys.modules if m == "pyscf" or m.startswith("pyscf.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "pyscf", None)
    with pytest.raises(ImportError):
        compute_t2(problem, "mp2_screened")
    # ... while a bad one is refused first.
    with pytest.raises(TypeError, match="kind"):
        compute_t2(problem, kind)


def test_missing_inputs_raise_the_lookup_errors(h2):
    _, problem = h2
    extras = {k: v for k, v in problem.extras.items() if k not in ("eri", "eps")}
    with pytest.raises(KeyError, match="eri"):
        compute_t2(_with(problem, extras=extras), "mp2_screened")
    without_n_elec = SimpleNamespace(**{k: v for k, v in vars(problem).items() if k != "n_elec"})
    with pytest.raises(AttributeError, match="n_elec"):
        compute_t2(without_n_elec, "mp2_screened")


# Inputs that describe another system than the counts name: (problem) -> changes.
_MISMATCHED = {
    "odd electrons": lambda p: dict(n_elec=p.n_elec + 1),
    "negative electrons": lambda p: dict(n_elec=-2),
    "more electrons than orbitals hold": lambda p: dict(n_elec=2 * p.n_orb + 2),
    "h1 of another size": lambda p: dict(h1=np.eye(p.n_orb + 1)),
    "h1 not square": lambda p: dict(h1=np.zeros((p.n_orb, p.n_orb + 1))),
    "eps too short": lambda p: dict(eps=np.zeros(p.n_orb - 1)),
    "eps as a column": lambda p: dict(eps=np.zeros((p.n_orb, 1))),
    "eri of another size": lambda p: dict(eri=np.zeros((p.n_orb + 1,) * 4)),
    "eri with misshapen axes": lambda p: dict(eri=np.zeros((p.n_orb**2, 1, p.n_orb, p.n_orb))),
    "eri packed for no orbital count": lambda p: dict(eri=np.zeros(7)),
}


@pytest.mark.parametrize("case", list(_MISMATCHED))
def test_integrals_that_do_not_match_the_counts_are_refused(h2, monkeypatch, case):
    _, problem = h2
    rec = _Recorder(monkeypatch)
    with pytest.raises(ValueError):
        compute_t2(_with(problem, **_MISMATCHED[case](problem)), "ccsd_screened")
    assert rec.solvers == []


def test_counts_must_be_integers(h2):
    _, problem = h2
    with pytest.raises(TypeError, match="n_elec"):
        compute_t2(_with(problem, n_elec=2.0), "mp2_screened")
    # NumPy integers are integers.
    t2 = compute_t2(_with(problem, n_elec=np.int64(2), n_orb=np.int32(2)), "mp2_screened")
    assert t2.shape == (1, 1, 1, 1)


def test_arguments_by_keyword(h2, no_warnings):
    _, problem = h2
    np.testing.assert_array_equal(compute_t2(kind="mp2_screened", problem=problem),
                                  compute_t2(problem, "mp2_screened"))


def test_module_loads_without_pyscf_or_openfermion():
    import subprocess
    import textwrap

    code = textwrap.dedent(
        """
        import sys
        sys.modules["pyscf"] = None
        sys.modules["openfermion"] = None
        import tesvar.core.amplitudes as amplitudes
        assert "numpy" in sys.modules and "tesvar.backends.base" in sys.modules
        assert amplitudes.FermionOp is sys.modules["tesvar.backends.base"].FermionOp
        print("loaded")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "loaded", out.stderr

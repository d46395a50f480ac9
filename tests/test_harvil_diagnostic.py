"""harvil's Hartree-Fock diagnostic is the determinant energy, checked densely.

`dE_hf_mHa` and the rise warning must say what the fold did to <HF|H|HF>, on
every backend, although the backends' own Hartree-Fock values differ in sign
on two- and three-body diagonal terms.
"""

import warnings
from types import SimpleNamespace

import numpy as np
import pytest

from _oracles import RecordingBackend, determinant, fock_matrix
from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel
from tesvar.core.hamiltonian import build_problem
from tesvar.input.keywords import Calculation
from tesvar.methods import harvil

OCC = {0, 1, 2}


def _backends():
    out = [Heskin()]
    cpu = Tomrel()
    assert cpu.available(), "the CPU backend is part of this build"
    out.append(cpu)
    return out


def _dense_hf(op, occupied):
    """<HF|op|HF>, the diagonal element of op on the determinant."""
    return fock_matrix(op, basis=[determinant(occupied)])[0, 0].real


class FixedFold:
    """A backend whose transform adds a chosen operator; the rest is `inner`'s."""

    def __init__(self, inner, added):
        self.inner, self.added = inner, added
        self.name = inner.name

    def __getattr__(self, attr):
        return getattr(self.inner, attr)

    def similarity_transform(self, h, generator, *, n_comm, max_body):
        out = dict(h)
        for term, c in self.added.items():
            out[term] = out.get(term, 0) + c
        return out


def _problem():
    terms = {(): 0.5 + 0j, ((0, 1), (0, 0)): -1.0 + 0j, ((2, 1), (2, 0)): -0.5 + 0j,
             ((4, 1), (4, 0)): 0.25 + 0j}
    return SimpleNamespace(hamiltonian=SimpleNamespace(terms=terms), occupied=set(OCC),
                           n_orb=3, n_elec=3, n_core=1, n_act=1, n_act_elec=1, e_ref=0.0,
                           extras={})


@pytest.fixture
def one_double(monkeypatch):
    # one core -> external double passes the default band, so the fold runs
    t2 = np.zeros((1, 1, 2, 2))
    t2[0, 0, 1, 1] = -0.005
    monkeypatch.setattr(harvil, "compute_t2", lambda problem, kind: t2)
    monkeypatch.setattr(harvil, "downfold_to_active", lambda op, problem: {(): 0.0})
    monkeypatch.setattr(harvil, "fci_energy", lambda op, n_so, n_el: 0.0)


OPTS = {"harvil_n_comm": 2, "harvil_band_lo": 0.001, "harvil_band_hi": 0.01,
        "harvil_externals_only": True, "harvil_max_body": 2}

# What the fold adds, by body rank and layout of its diagonal terms. The
# backends' raw diagonal sums disagree with the determinant on the two- and
# three-body rows; canonical and non-canonical spellings must agree.
ADDED = [
    pytest.param({((1, 1), (1, 0)): 0.02}, id="one-body"),
    pytest.param({((1, 1), (0, 1), (1, 0), (0, 0)): 0.02}, id="two-body canonical"),
    pytest.param({((0, 1), (1, 1), (1, 0), (0, 0)): 0.02}, id="two-body reordered"),
    pytest.param({((2, 1), (1, 1), (0, 1), (2, 0), (1, 0), (0, 0)): 0.03},
                 id="three-body canonical"),
    pytest.param({((0, 0), (0, 1)): 0.02}, id="annihilator first"),
    pytest.param({((3, 1), (1, 1), (3, 0), (1, 0)): 0.5, ((1, 1), (2, 0)): 0.7},
                 id="empty orbital and off-diagonal"),
    pytest.param({((2, 1), (1, 1), (2, 0), (1, 0)): -0.004, ((0, 1), (0, 0)): 0.01},
                 id="mixed below the threshold"),
]


@pytest.mark.parametrize("added", ADDED)
@pytest.mark.parametrize("inner", _backends(), ids=lambda b: b.name)
def test_diagnostic_is_the_determinant_energy(one_double, inner, added):
    problem = _problem()
    hbar = dict(problem.hamiltonian.terms)
    for term, c in added.items():
        hbar[term] = hbar.get(term, 0) + c
    change = _dense_hf(hbar, OCC) - _dense_hf(problem.hamiltonian.terms, OCC)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = harvil.HARVIL(OPTS).run(problem, FixedFold(inner, added))
    assert res.observables["dE_hf_mHa"] == pytest.approx(change * 1000.0, abs=1e-9)
    rises = [w for w in caught if "RAISED" in str(w.message)]
    assert len(rises) == (1 if change > 0.005 else 0)


def _lih(bond):
    rem = Calculation.from_blocks(
        {"charge": 0, "multiplicity": 1},
        {"basis": "sto-3g", "orbital_opt": False, "active_space": "manual", "n_act": 3,
         "n_act_elec": 2, "harvil_externals_only": False, "harvil_band_lo": 1e-4,
         "harvil_band_hi": 1.0}, {}).rem
    atoms = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, bond))]
    return rem, build_problem(SimpleNamespace(rem=rem, molecule={"atoms": atoms}))


def test_real_fold_that_lowers_the_energy_reports_a_drop():
    # Stretched LiH, every double that leaves the window folded: the fold
    # lowers the determinant energy by about 91 mEh. The backends' raw sums
    # would have called that a rise and warned of corruption.
    rem, problem = _lih(3.0)
    e_before = _dense_hf(problem.hamiltonian.terms, problem.occupied)
    seen = []
    for inner in _backends():
        backend = RecordingBackend(inner)
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)  # no rise warning
            res = harvil.HARVIL(rem).run(problem, backend)
        (fold,) = backend.of("similarity_transform")
        e_after = _dense_hf(fold.result, problem.occupied)
        d_e = res.observables["dE_hf_mHa"]
        assert d_e == pytest.approx((e_after - e_before) * 1000.0, abs=1e-7)
        assert d_e < -50.0
        seen.append(d_e)
    assert seen[0] == pytest.approx(seen[1], abs=1e-7)

"""HARVIL on H2 with real amplitudes and real backends, against PySCF FCI."""

import warnings

import pytest

pytest.importorskip("pyscf")
pytest.importorskip("openfermion")
harvil = pytest.importorskip("tesvar.methods.harvil")

from _problems import H2, problem  # noqa: E402
from tesvar.backends.heskin import Heskin  # noqa: E402
from tesvar.input.keywords import Calculation  # noqa: E402


def _backends():
    out = {"openfermion": Heskin()}
    try:
        from tesvar.backends.tomrel import Tomrel

        if Tomrel().available():
            out["cpu"] = Tomrel()
    except ImportError:
        pass
    return out


BACKENDS = _backends()


@pytest.fixture(scope="module")
def fci():
    from pyscf import fci, gto, scf

    mol = gto.M(atom=[[s, xyz] for s, xyz in H2], basis="sto-3g", unit="Angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.verbose = 0
    mf.kernel()
    return fci.FCI(mf).kernel()[0]


def _run(backend, n_comm, quiet=True, **over):
    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1}, {}, {}).rem
    rem.update(harvil_externals_only=False, harvil_band_lo=1e-3, harvil_band_hi=1.0,
               harvil_n_comm=n_comm, harvil_max_body=2)
    rem.update(over)
    prob = problem(H2, n_core=0, n_act=1)
    if not quiet:
        return harvil.HARVIL(rem).run(prob, BACKENDS[backend]), prob
    with warnings.catch_warnings():
        # The backends' Hartree-Fock value counts two-body diagonal terms with
        # the opposite sign of the determinant energy, so this correct fold
        # reports a rise; that warning is tested with a stub backend.
        warnings.simplefilter("ignore", RuntimeWarning)
        return harvil.HARVIL(rem).run(prob, BACKENDS[backend]), prob


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_two_level_h2_converges_to_fci(backend, fci):
    # One double, amplitude -t2: with enough commutators the fold is the UCC
    # energy at the CCSD amplitude, which for two electrons sits within a
    # micro-hartree of FCI.
    res, prob = _run(backend, 12)
    assert res.observables["n_folded"] == 1 and res.observables["sigma_terms"] == 2
    assert res.energy == pytest.approx(fci, abs=1e-6)
    short, _ = _run(backend, 2)
    assert abs(short.energy - fci) > 10 * abs(res.energy - fci)  # the series converges


def test_twice_the_amplitude_lands_near_hartree_fock(fci, monkeypatch):
    # The amplitude scale matters: doubling it rotates past the optimum and
    # loses the whole correlation energy.
    real = harvil.compute_t2
    monkeypatch.setattr(harvil, "compute_t2", lambda p, kind: 2 * real(p, kind))
    res, prob = _run("cpu" if "cpu" in BACKENDS else "openfermion", 12)
    assert abs(res.energy - prob.e_ref) < 1e-3
    assert res.energy - fci > 0.02


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_externals_only_without_core_is_bare_casci(backend):
    # No frozen core: nothing qualifies as purely external, so the result is
    # the projection of the bare Hamiltonian, i.e. the HF energy on one orbital.
    with pytest.warns(RuntimeWarning, match="no-op"):
        res, prob = _run(backend, 3, quiet=False, harvil_externals_only=True)
    assert res.observables["n_folded"] == 0
    assert res.energy == pytest.approx(prob.e_ref, abs=1e-10)

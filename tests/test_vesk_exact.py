"""VESK on real molecules and real backends, checked against PySCF and
backend against backend."""

import pytest

pytest.importorskip("pyscf")
pytest.importorskip("openfermion")
vesk = pytest.importorskip("tesvar.methods.vesk")

from _problems import H2, problem  # noqa: E402
from tesvar.backends.heskin import Heskin  # noqa: E402
from tesvar.input.keywords import Calculation  # noqa: E402


def _backends():
    out = [Heskin()]
    try:
        from tesvar.backends.tomrel import Tomrel

        if Tomrel().available():
            out.append(Tomrel())
    except ImportError:
        pass
    return out


BACKENDS = {b.name: b for b in _backends()}


def _options(**over):
    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1}, {}, {}).rem
    rem.update(over)
    return rem


def _pyscf_fci(atoms, basis):
    from pyscf import fci, gto, scf

    mol = gto.M(atom=[[s, xyz] for s, xyz in atoms], basis=basis, unit="Angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.verbose = 0
    mf.kernel()
    return fci.FCI(mf).kernel()[0]


class Recorder:
    """Hands every call to a backend and notes each rotation's generator and angle."""

    def __init__(self, inner):
        self.inner, self.name, self.steps = inner, inner.name, []

    def __getattr__(self, attr):
        return getattr(self.inner, attr)

    def rotate_single(self, h, generator, theta, **kw):
        self.steps.append((generator, theta))
        return self.inner.rotate_single(h, generator, theta, **kw)


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_two_level_h2_reaches_fci_with_one_generator(backend):
    # No core, one active orbital: one double couples HF to the only other
    # closed-shell determinant, so one optimal rotation is exact.
    prob = problem(H2, n_core=0, n_act=1)
    res = vesk.VESK(_options(n_generators=1)).run(prob, BACKENDS[backend])
    assert res.observables["pool_size"] == 1
    assert res.energy == pytest.approx(_pyscf_fci(H2, "sto-3g"), abs=1e-6)
    assert res.energy < prob.e_ref - 0.02
    assert set(i for t in res.effective_hamiltonian for i, _ in t) <= {0, 1}


@pytest.mark.skipif(len(BACKENDS) < 2, reason="CPU backend unavailable")
def test_cpu_backend_follows_the_reference_backend():
    # H2/6-31G with one active orbital: a pool of several doubles, so the
    # greedy choice is a real choice. One step: the reference rotation is slow;
    # scripts/validate_methods.py compares longer runs.
    prob = problem(H2, "6-31g", n_core=0, n_act=1)
    opt = _options(n_generators=1)
    runs = {}
    for name, be in BACKENDS.items():
        rec = Recorder(be)
        res = vesk.VESK(opt).run(prob, rec)
        runs[name] = (rec.steps, res)
    (ref_steps, ref), (cpu_steps, cpu) = runs["openfermion"], runs["cpu"]
    assert ref.observables["pool_size"] == cpu.observables["pool_size"] > 2
    assert [g for g, _ in ref_steps] == [g for g, _ in cpu_steps]
    for (_, a), (_, b) in zip(ref_steps, cpu_steps):
        assert b == pytest.approx(a, abs=1e-7)
    assert len(ref_steps) == 1
    assert cpu.energy == pytest.approx(ref.energy, abs=1e-7)
    assert _pyscf_fci(H2, "6-31g") - 1e-9 < ref.energy < prob.e_ref


@pytest.mark.skipif("cpu" not in BACKENDS, reason="CPU backend unavailable")
def test_projection_leaves_the_live_operator_alone(monkeypatch):
    prob = problem(H2, "6-31g", n_core=0, n_act=1)
    terms_before = dict(prob.hamiltonian.terms)
    real = vesk.downfold_to_active
    seen = []

    def watching(op, problem):
        before = dict(op)
        out = real(op, problem)
        seen.append(before == op and list(before) == list(op))
        return out

    monkeypatch.setattr(vesk, "downfold_to_active", watching)
    res = vesk.VESK(_options(n_generators=3, checkpoints=[1, 2])).run(prob, BACKENDS["cpu"])
    assert seen == [True] * 4  # three checkpoints and the final projection
    assert prob.hamiltonian.terms == terms_before
    e = res.observables["trajectory"]
    assert e["3"] <= e["2"] <= e["1"]

"""The downfolding methods end to end on the GPU backend, run on the CPU
through the NumPy-backed stand-in for CuPy: H2O/STO-3G with a frozen core."""

from __future__ import annotations

import warnings

import pytest

from _fake_cupy import fake_cupy  # noqa: F401 - fixture
from _oracles import RecordingBackend
from _problems import h2o_sto3g
from tesvar.backends.bralen import Bralen
from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel
from tesvar.input.keywords import Calculation
from tesvar.methods import dalvene, harvil, vesk


def _options(**over):
    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1}, {}, {}).rem
    rem.update(over)
    return rem


@pytest.fixture(scope="module")
def h2o():
    # 1 core, 4 active, 2 virtual orbitals: 14 spin-orbitals in all
    return h2o_sto3g(n_core=1, n_act=4)


def test_vesk_first_step_follows_the_reference(fake_cupy, h2o):
    # The CPU backend takes its gradient and angle from the reference backend
    # and rotates to its kernel's precision; the reference's own rotation takes
    # minutes on this Hamiltonian, so it stands in for that one.
    runs = {}
    for be in (Bralen(), Tomrel()):
        rec = RecordingBackend(be)
        res = vesk.VESK(_options(n_generators=1)).run(h2o, rec)
        runs[be.name] = ([(step.generator, step.theta) for step in rec.steps()], res)
    (gpu_steps, gpu), (cpu_steps, cpu) = runs["gpu"], runs["cpu"]
    assert gpu.backend == "gpu" and gpu.observables["pool_size"] > 3
    assert [g for g, _ in gpu_steps] == [g for g, _ in cpu_steps]
    gen, theta = gpu_steps[0]
    assert theta == pytest.approx(cpu_steps[0][1], abs=2e-7)
    # the reference's own search on the same operator and generator
    ref_theta = Heskin().optimal_theta(h2o.hamiltonian.terms, gen, h2o.occupied, h2o.n_orb)
    assert theta == pytest.approx(ref_theta, abs=2e-7)
    assert gpu.energy == pytest.approx(cpu.energy, abs=1e-8)
    assert gpu.energy < h2o.e_ref


def test_vesk_runs_several_steps(fake_cupy, h2o):
    res = vesk.VESK(_options(n_generators=4)).run(h2o, Bralen())
    traj = res.observables["trajectory"]
    assert res.observables["n_generators"] == 4 and len(traj) >= 1
    assert res.energy < h2o.e_ref
    assert set(i for t in res.effective_hamiltonian for i, _ in t) <= set(range(2 * h2o.n_act))


def test_harvil_matches_the_cpu_backend(fake_cupy, h2o):
    opt = _options(harvil_externals_only=False, harvil_band_lo=1e-3, harvil_band_hi=1.0,
                   harvil_n_comm=2, harvil_max_body=2)
    with warnings.catch_warnings():
        # the backends' Hartree-Fock conventions differ, so the rise warning may
        # come on one backend and not the other
        warnings.simplefilter("ignore", RuntimeWarning)
        gpu = harvil.HARVIL(opt).run(h2o, Bralen())
        cpu = harvil.HARVIL(opt).run(h2o, Tomrel())
    assert gpu.backend == "gpu"
    # the Hamiltonian has no term above the cap, so both cut the same series
    assert gpu.energy == pytest.approx(cpu.energy, abs=1e-7)


def test_dalvene_matches_the_cpu_backend(fake_cupy, h2o):
    # Two commutators: the uncapped series forms all pairs of the nested
    # commutator's monomials with the generator's, which at a third order on the
    # full H2O Hamiltonian needs gigabytes of host memory under the stand-in.
    opt = _options(method="dalvene", dalvene_residual_tol=0.0, dalvene_bch_order=2)
    gpu = dalvene.DALVENE(opt).run(h2o, Bralen())
    cpu = dalvene.DALVENE(opt).run(h2o, Tomrel())
    assert gpu.backend == "gpu"
    # no residual iteration: one uncapped transform each, which differ only by
    # the kernel's 1e-8 cut
    assert gpu.energy == pytest.approx(cpu.energy, abs=1e-7)
    assert gpu.energy < h2o.e_ref

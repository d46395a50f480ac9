"""VESK on real molecules and real backends: against the two-level closed
form and PySCF, backend against backend, and step by step against dense
matrices of the whole Fock space with four active electrons."""

import math

import numpy as np
import pytest

from _oracles import (DENSE_WINDOWS, TOL, AngleScan, Dense, RecordingBackend, dense_window,
                      h2_two_level, pyscf_fci)
from _problems import H2, problem
from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel
from tesvar.input.keywords import Calculation
from tesvar.methods import vesk

BACKENDS = {"openfermion": Heskin(), "cpu": Tomrel()}


def test_cpu_backend_is_available():
    # Every test below runs on both backends; none may quietly lose one.
    assert BACKENDS["cpu"].available()


def _options(**over):
    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1}, {}, {}).rem
    rem.update(over)
    return rem


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_two_level_h2_reaches_fci_with_one_generator(backend):
    # No core, one active orbital: one double couples HF to the only other
    # closed-shell determinant, so one optimal rotation is exact.
    prob = problem(H2, n_core=0, n_act=1)
    res = vesk.VESK(_options(n_generators=1)).run(prob, BACKENDS[backend])
    assert res.observables["pool_size"] == 1
    exact = h2_two_level().lowest
    assert res.energy == pytest.approx(exact, abs=TOL.energy)
    assert exact == pytest.approx(pyscf_fci(H2), abs=TOL.pyscf)
    assert res.energy < prob.e_ref - 0.02
    assert set(i for t in res.effective_hamiltonian for i, _ in t) <= {0, 1}


def test_cpu_backend_follows_the_reference_backend():
    # H2/6-31G with one active orbital: a pool of several doubles, so the
    # greedy choice is a real choice. One step: the reference rotation is slow;
    # scripts/validate_methods.py compares longer runs.
    prob = problem(H2, "6-31g", n_core=0, n_act=1)
    opt = _options(n_generators=1)
    runs = {}
    for name, be in BACKENDS.items():
        rec = RecordingBackend(be)
        res = vesk.VESK(opt).run(prob, rec)
        runs[name] = ([(s.generator, s.theta) for s in rec.steps()], res)
    (ref_steps, ref), (cpu_steps, cpu) = runs["openfermion"], runs["cpu"]
    assert ref.observables["pool_size"] == cpu.observables["pool_size"] > 2
    assert [g for g, _ in ref_steps] == [g for g, _ in cpu_steps]
    for (_, a), (_, b) in zip(ref_steps, cpu_steps):
        assert b == pytest.approx(a, abs=TOL.backends)
    assert len(ref_steps) == 1
    assert cpu.energy == pytest.approx(ref.energy, abs=TOL.backends)
    assert pyscf_fci(H2, "6-31g") - 1e-9 < ref.energy < prob.e_ref


# --- every step against dense matrices ------------------------------------------

def check_greedy_steps(prob, rec, pool, res, dense, exact=True):
    """Replay the recorded rotations on dense matrices of the full Fock space.

    Each step: the gradients cover the pool once and the generator applied has
    the largest |gradient| the backend reported (the first on ties); the angle
    minimises the determinant energy along that generator; the operator handed
    to the backend is the exact rotation of the Hamiltonian so far; each
    checkpoint energy is the lowest eigenvalue of the window block.
    With ``exact`` false (coefficients truncated after each rotation) every
    step starts from the operator handed to the backend instead.
    """
    steps = rec.steps()
    assert len(steps) == res.observables["n_generators"]
    h = dense.matrix(prob.hamiltonian.terms)
    hf = dense.vector(prob.occupied)
    trajectory = res.observables["trajectory"]
    for k, step in enumerate(steps, start=1):
        assert [c.args[1] for c in step.gradients] == pool, f"step {k}: gradients not over the pool"
        size = [abs(c.result) for c in step.gradients]
        best = max(size)
        chosen = size.index(best)
        assert step.generator == pool[chosen], (
            f"step {k}: applied generator {pool.index(step.generator)}, |gradient| "
            f"{size[pool.index(step.generator)]:.6g}, but generator {chosen} has {best:.6g}")
        assert [c.args[1] for c in step.searches] == [step.generator]
        if exact:
            assert np.abs(dense.matrix(step.h) - h).max() < TOL.matrix_after_cut, f"step {k}: operator"
        else:
            h = dense.matrix(step.h)

        g = dense.matrix(step.generator)
        scan = AngleScan(h, g, hf)
        theta_min, e_min = scan.minimum()
        # E(theta) of one double has period pi.
        off = (step.theta - theta_min + math.pi / 2) % math.pi - math.pi / 2
        assert abs(off) < TOL.angle, f"step {k}: angle {step.theta} misses the minimum {theta_min}"
        assert scan.energy(step.theta) == pytest.approx(e_min, abs=TOL.energy)

        h = dense.transform(h, g, step.theta)
        assert np.abs(dense.matrix(step.result) - h).max() < TOL.matrix_after_cut, f"step {k}: rotation"
        if exact:
            folded = h
        elif k < len(steps):
            folded = dense.matrix(steps[k].h)  # truncated, as the checkpoint folds it
        else:
            continue
        if str(k) in trajectory:
            assert trajectory[str(k)] == pytest.approx(dense.window_lowest(folded, prob),
                                                       abs=TOL.energy)
    return h


def _recorded_run(monkeypatch, prob, backend, **options):
    pools = []
    real_pool = vesk.screened_doubles_pool

    def pool(problem, *, kind, tol):
        out = real_pool(problem, kind=kind, tol=tol)
        pools.append(list(out))
        return out

    monkeypatch.setattr(vesk, "screened_doubles_pool", pool)
    rec = RecordingBackend(backend)
    res = vesk.VESK(_options(**options)).run(prob, rec)
    assert len(pools) == 1
    return rec, pools[0], res


@pytest.mark.parametrize("window", list(DENSE_WINDOWS))
def test_greedy_steps_on_four_active_electrons(monkeypatch, window):
    # trunc_eps 0: the run is the exact rotation sequence.
    prob, dense = dense_window(window)
    rec, pool, res = _recorded_run(monkeypatch, prob, BACKENDS["cpu"], n_generators=4,
                                   trunc_eps=0, checkpoints=[1, 2, 3])
    assert len(pool) > 3
    h = check_greedy_steps(prob, rec, pool, res, dense)
    assert res.energy == pytest.approx(dense.window_lowest(h, prob), abs=TOL.energy)
    assert res.energy < dense.window_lowest(dense.matrix(prob.hamiltonian.terms), prob) - 1e-3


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
    rec, pool, res = _recorded_run(monkeypatch, prob, BACKENDS["cpu"], n_generators=3,
                                   checkpoints=[1, 2])
    assert seen == [True] * 4  # three checkpoints and the final projection
    assert prob.hamiltonian.terms == terms_before
    # Each checkpoint energy is that of the operator rotated so far (the
    # trajectory need not fall: a step lowers the determinant energy only).
    assert sorted(res.observables["trajectory"]) == ["1", "2", "3"]
    check_greedy_steps(prob, rec, pool, res, Dense(2 * prob.n_orb), exact=False)

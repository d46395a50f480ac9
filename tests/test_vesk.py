"""VESK driven by a scripted, recording backend: selection, checkpoints,
truncation and the calls it makes. Fast; no chemistry involved."""

import math
from types import SimpleNamespace

import pytest

from tesvar.methods import vesk
from tesvar.methods.base import Method, Result

STEP = ("step",)  # marker term: how many rotations an operator has seen


def _gen(i):
    return {((10 + i, 1), (0, 0)): 1 + 0j, ((0, 1), (10 + i, 0)): -1 + 0j}


def _which(gen):
    return next(iter(gen))[0][0] - 10


class ScriptedBackend:
    """Gradients come from a table per step; rotations count steps."""

    name = "stub"

    def __init__(self, grads, theta=0.25):
        self.grads = grads  # grads[step][generator]
        self.theta = theta
        self.log = []
        self.chosen = []
        self.rotated = []  # operator objects handed to rotate_single

    def gradient(self, h, generator, occupied):
        self.log.append("gradient")
        row = self.grads[min(h[STEP], len(self.grads) - 1)]
        return row[_which(generator)]

    def optimal_theta(self, h, generator, occupied, n_orb):
        self.log.append(("optimal_theta", n_orb))
        return self.theta

    def rotate_single(self, h, generator, theta, *, max_body):
        assert max_body is None
        self.log.append(("rotate", theta))
        self.chosen.append(_which(generator))
        self.rotated.append(h)
        out = dict(h)
        out[STEP] = h[STEP] + 1
        out[("small",)] = 1e-3
        return out


def _problem():
    terms = {(): 0.5 + 0j, STEP: 0}
    return SimpleNamespace(hamiltonian=SimpleNamespace(terms=terms), occupied={0, 1},
                           n_orb=3, n_core=0, n_act=2, n_act_elec=2, n_elec=2, e_ref=-1.0)


def _options(**over):
    opt = {"n_generators": 3, "generator_pool": "ccsd_screened", "pool_tol": 1e-3,
           "trunc_eps": 0.0, "checkpoints": []}
    opt.update(over)
    return opt


@pytest.fixture
def wired(monkeypatch):
    """Replace the pool, projector and diagonaliser with recording stubs."""
    rec = SimpleNamespace(pool_calls=[], projected=[], fci_calls=[], pool=[_gen(i) for i in range(3)])

    def pool(problem, *, kind, tol):
        rec.pool_calls.append((kind, tol))
        return rec.pool

    def project(op, problem):
        rec.projected.append((op, dict(op)))
        return {k: complex(v) for k, v in op.items() if k != ("small",)}

    def fci(op, n_so, n_el):
        rec.fci_calls.append((n_so, n_el))
        return -float(op[STEP].real)  # energy = -(steps applied)

    monkeypatch.setattr(vesk, "screened_doubles_pool", pool)
    monkeypatch.setattr(vesk, "downfold_to_active", project)
    monkeypatch.setattr(vesk, "fci_energy", fci)
    return rec


def _run(opt, backend, problem=None):
    return vesk.VESK(opt).run(problem or _problem(), backend)


def test_class_shape():
    assert issubclass(vesk.VESK, Method)
    assert vesk.VESK.name == "vesk"


NAN = float("nan")


@pytest.mark.parametrize("grads, chosen", [
    ([[0.1, 0.3, 0.2]], [1, 1, 1]),                  # same generator at consecutive steps
    ([[0.3, -0.3, 0.1]], [0, 0, 0]),                 # tie on magnitude: earliest
    ([[0.0, 0.0, 0.0]], [0, 0, 0]),                  # all zero: first, angle still applied
    ([[0.1, NAN, 5.0, NAN]], [1, 1, 1]),             # first NaN wins
    ([[0.1, -0.9, 0.5], [0.7, 0.1, 0.2], [0.0, 0.0, 0.2]], [1, 0, 2]),
])
def test_greedy_selection(wired, grads, chosen):
    wired.pool = [_gen(i) for i in range(len(grads[0]))]
    backend = ScriptedBackend(grads)
    res = _run(_options(), backend)
    assert backend.chosen == chosen
    assert [e for e in backend.log if e[0] == "rotate"] == [("rotate", 0.25)] * 3
    assert backend.log.count("gradient") == 3 * len(grads[0])
    assert res.energy == -3.0


def test_result_and_observables(wired):
    problem = _problem()
    original = dict(problem.hamiltonian.terms)
    backend = ScriptedBackend([[0.2, 0.1, 0.0]])
    res = _run(_options(checkpoints=[2]), backend, problem)
    assert isinstance(res, Result)
    assert (res.method, res.backend, res.reference_energy) == ("vesk", "stub", -1.0)
    assert list(res.observables) == ["n_generators", "pool_size", "trajectory"]
    assert res.observables["n_generators"] == 3
    assert res.observables["pool_size"] == 3
    assert res.observables["trajectory"] == {"2": -2.0, "3": -3.0}
    assert res.energy == -3.0
    assert res.effective_hamiltonian[STEP] == 3
    assert problem.hamiltonian.terms == original
    assert wired.pool_calls == [("ccsd_screened", 1e-3)]
    assert wired.fci_calls == [(4, 2), (4, 2)]
    assert backend.log.count(("optimal_theta", 3)) == 3  # n_orb passed unchanged


@pytest.mark.parametrize("checkpoints, K, keys", [
    ([60, 20, 20], 40, ["20", "40"]),   # duplicates collapse, past K never reached
    ([0, -3, 5, 2], 5, ["2", "5"]),     # non-positive steps never reached
    ([], 4, ["4"]),
    (None, 4, ["4"]),
    ((3, 1), 4, ["1", "3", "4"]),       # ascending whatever the input order
])
def test_checkpoints(wired, checkpoints, K, keys):
    res = _run(_options(n_generators=K, checkpoints=checkpoints), ScriptedBackend([[0.1, 0.2, 0.3]]))
    traj = res.observables["trajectory"]
    assert list(traj) == keys
    assert all(traj[k] == -float(k) for k in keys)
    assert res.energy == traj[str(K)]
    # every checkpoint is projected once, and the final operator once more
    assert len(wired.projected) == len(keys) + 1


def test_missing_checkpoints_key_is_only_the_last_step(wired):
    opt = _options()
    del opt["checkpoints"]
    res = _run(opt, ScriptedBackend([[0.1, 0.2, 0.3]]))
    assert list(res.observables["trajectory"]) == ["3"]


@pytest.mark.parametrize("K", [0, -2, "0", 0.9, -(10**30)])
def test_no_steps_gives_no_energy(wired, K):
    backend = ScriptedBackend([[1.0, 0.0, 0.0]])
    opt = _options(n_generators=K, checkpoints=[1, 2])
    del opt["trunc_eps"]  # read only at a step
    res = _run(opt, backend)
    assert res.energy is None
    assert res.observables == {"n_generators": int(K), "pool_size": 3, "trajectory": {}}
    assert backend.log == [] and wired.fci_calls == []
    assert wired.pool_calls  # the pool is still built
    # the bare window: the unrotated copy, projected once
    assert [seen for _, seen in wired.projected] == [{(): 0.5 + 0j, STEP: 0}]
    assert res.effective_hamiltonian == {(): 0.5 + 0j, STEP: 0j}


@pytest.mark.parametrize("n_core, n_act, advice", [
    (0, 2, "loosen pool_tol or check the active space"),
    (1, 2, "loosen pool_tol or check the active space"),
    # every orbital in the window: no double reaches outside, whatever pool_tol
    (0, 3, "every orbital is in the active window, so no double reaches outside it to be "
           "folded; leave core or virtual orbitals outside (active_space manual with a "
           "smaller n_act)"),
])
def test_empty_pool_is_an_error_even_without_steps(wired, n_core, n_act, advice):
    wired.pool = []
    p = _problem()
    p.n_core, p.n_act = n_core, n_act
    with pytest.raises(RuntimeError) as err:
        _run(_options(n_generators=0), ScriptedBackend([[]]), p)
    assert str(err.value) == "VESK generator pool is empty \u2014 " + advice


def test_projector_receives_the_live_operator(wired):
    backend = ScriptedBackend([[0.1, 0.2, 0.3]])
    _run(_options(n_generators=3, checkpoints=[1, 2]), backend)
    # the checkpoint operators are the very objects the next steps rotate,
    # and they still hold what the projector saw
    for (op, seen), nxt in zip(wired.projected[:2], backend.rotated[1:3]):
        assert op is nxt
        assert op == seen


def test_checkpoint_energy_comes_after_truncation(wired):
    backend = ScriptedBackend([[0.1, 0.2, 0.3]])
    res = _run(_options(n_generators=2, checkpoints=[1], trunc_eps=1e-2), backend)
    op, _ = wired.projected[0]
    assert ("small",) not in op and op[STEP] == 1
    assert res.observables["trajectory"] == {"1": -1.0, "2": -2.0}


@pytest.mark.parametrize("trunc_eps, small_survives", [
    (0, True), (0.0, True), (None, True), (-1.0, True),
    (1e-3, True),     # equal to the threshold stays
    (2e-3, False),
    ("0.002", False),  # read as a number
])
def test_truncation_option(wired, trunc_eps, small_survives):
    res = _run(_options(trunc_eps=trunc_eps), ScriptedBackend([[0.1, 0.2, 0.3]]))
    assert (("small",) in wired.projected[-1][0]) is small_survives
    assert res.energy == -3.0


@pytest.mark.parametrize("missing", ["n_generators", "generator_pool", "pool_tol"])
def test_missing_option_fails_before_the_pool(wired, missing):
    opt = _options()
    del opt[missing]
    with pytest.raises(KeyError, match=missing):
        _run(opt, ScriptedBackend([[0.1, 0.2, 0.3]]))
    assert wired.pool_calls == []


# A TypeError from int() comes back naming the option and the type given,
# int()'s own error as its cause; a text int() cannot read keeps its ValueError.
@pytest.mark.parametrize("K, exc, text", [
    (None, TypeError, "n_generators must be a number, not NoneType"),
    (2 + 0j, TypeError, "n_generators must be a real number, not complex"),
    ("two", ValueError, "invalid literal for int() with base 10: 'two'"),
])
def test_bad_n_generators_fail_before_the_pool(wired, K, exc, text):
    with pytest.raises(exc) as refused:
        _run(_options(n_generators=K), ScriptedBackend([[0.1, 0.2, 0.3]]))
    assert str(refused.value) == text
    assert wired.pool_calls == []
    if exc is TypeError:
        with pytest.raises(TypeError) as original:
            int(K)
        cause = refused.value.__cause__
        assert type(cause) is TypeError and str(cause) == str(original.value)


def test_missing_trunc_eps_fails_after_the_first_rotation(wired):
    opt = _options()
    del opt["trunc_eps"]
    backend = ScriptedBackend([[0.1, 0.2, 0.3]])
    with pytest.raises(KeyError, match="trunc_eps"):
        _run(opt, backend)
    assert [e[0] for e in backend.log if isinstance(e, tuple)] == ["optimal_theta", "rotate"]


@pytest.mark.parametrize("bad, text", [
    (float("nan"), "trunc_eps must be a finite number"),
    (float("inf"), "trunc_eps must be a finite number"),
    ("nan", "trunc_eps must be a finite number"),
    (1e3, "trunc_eps=1000.0 drops every term"),   # above every coefficient
])
def test_trunc_eps_that_would_empty_the_operator_is_refused(wired, bad, text):
    with pytest.raises(ValueError, match=text):
        _run(_options(trunc_eps=bad), ScriptedBackend([[0.1, 0.2, 0.3]]))
    assert wired.fci_calls == []


def test_errors_of_collaborators_propagate(wired, monkeypatch):
    class Boom(Exception):
        pass

    def broken(*a):
        raise Boom

    monkeypatch.setattr(vesk, "fci_energy", broken)
    with pytest.raises(Boom):
        _run(_options(), ScriptedBackend([[0.1, 0.2, 0.3]]))


# ----------------------------------------------------------------- _l1_truncate

OP = {(): 1.0, ((1, 1), (0, 0)): 1e-4 + 0j, ((0, 1), (1, 0)): 5e-5j,
      ((2, 1), (2, 0)): complex(NAN, 0), ((3, 1), (3, 0)): -3e-4}


@pytest.mark.parametrize("eps, kept", [
    (1e-4, [(), ((1, 1), (0, 0)), ((3, 1), (3, 0))]),   # equal stays, NaN dropped
    (4e-5, [(), ((1, 1), (0, 0)), ((0, 1), (1, 0)), ((3, 1), (3, 0))]),
    (2, []),
    (True, [()]),                                        # bool converts to 1.0
])
def test_l1_truncate_keeps_in_order(eps, kept):
    out = vesk._l1_truncate(OP, eps)
    assert list(out) == kept
    assert all(out[k] is OP[k] for k in kept)


@pytest.mark.parametrize("eps", [0, 0.0, -1e-3, -math.inf])
def test_l1_truncate_non_positive_returns_argument(eps):
    assert vesk._l1_truncate(OP, eps) is OP


def test_l1_truncate_positive_always_makes_a_new_dict():
    op = {(): 1.0}
    out = vesk._l1_truncate(op, 1e-8)
    assert out == op and out is not op


def test_l1_truncate_reads_items_only():
    class ItemsOnly:
        def items(self):
            return iter([((), 2.0), [(0,), 1e-9], [(1,), 3.0]])

    assert vesk._l1_truncate(ItemsOnly(), 1e-6) == {(): 2.0, (1,): 3.0}

    class BadPairs:
        def items(self):
            return iter([((), 2.0, 0)])

    with pytest.raises(ValueError):
        vesk._l1_truncate(BadPairs(), 1e-6)


# A TypeError from float() comes back naming the argument and the type given
# (text), float()'s own error as its cause.
@pytest.mark.parametrize("eps, exc, text", [
    (None, TypeError, "eps must be a number, not NoneType"),
    ([1], TypeError, "eps must be a number, not list"),
    (1e-3j, TypeError, "eps must be a real number, not complex"),
    ("abc", ValueError, "could not convert string to float: 'abc'"),
    (float("nan"), ValueError, None), (math.inf, ValueError, None),
])
def test_l1_truncate_bad_thresholds(eps, exc, text):
    with pytest.raises(exc) as refused:
        vesk._l1_truncate(OP, eps)
    if text is not None:
        assert str(refused.value) == text
    if exc is TypeError:
        with pytest.raises(TypeError) as original:
            float(eps)
        cause = refused.value.__cause__
        assert type(cause) is TypeError and str(cause) == str(original.value)

"""The GPU backend Bralen: module, device probe and the public algebra run end
to end through a NumPy-backed stand-in for CuPy, cross-checked against the
reference backend and against dense Jordan-Wigner matrices."""

from __future__ import annotations

import os
import sys

import pytest

import _fake_cupy
from _fake_cupy import fake_cupy  # noqa: F401 - fixture
from tesvar.backends import bralen
from tesvar.backends.base import Backend
from tesvar.backends.bralen import Bralen


def test_module_and_class_surface():
    assert bralen._TOL == 1e-10
    assert Bralen.name == "gpu"
    assert Bralen.__bases__ == (Backend,)
    assert Bralen.__doc__ == "Operator algebra on a CuPy bit-packed Majorana kernel (NVIDIA GPU)."


@pytest.mark.parametrize(
    "devices, want",
    [(0, False), (1, True), (3, True), (RuntimeError("no CUDA driver"), False)],
)
def test_available_follows_the_device_count(monkeypatch, devices, want):
    _fake_cupy.install(monkeypatch, devices)
    assert Bralen().available() is want


def test_without_cupy_only_the_probe_works(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", None)  # import of cupy fails
    b = Bralen()
    assert b.available() is False
    with pytest.raises(ImportError):
        Bralen._xp()


def test_probe_lets_keyboard_interrupt_through(monkeypatch):
    _fake_cupy.install(monkeypatch, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        Bralen().available()


def test_xp_is_the_cupy_module(fake_cupy):
    assert Bralen._xp() is fake_cupy
    assert Bralen()._xp() is Bralen._xp()


# ---------------------------------------------------------------------------
# Public algebra through the stand-in, against dense Jordan-Wigner matrices
# ---------------------------------------------------------------------------

import random  # noqa: E402

import numpy as np  # noqa: E402

from _oracles import fock_matrix, random_op  # noqa: E402
from tesvar.backends.heskin import Heskin  # noqa: E402


def matmul(x, y):
    # Element-wise, so small matrices do not wait on a threaded BLAS.
    return (x[:, :, None] * y[None, :, :]).sum(axis=1)


def number_conserving(m, n):
    """The part of a Fock-space matrix that keeps the particle number."""
    counts = np.array([bin(i).count("1") for i in range(2**n)])
    return np.where(counts[:, None] == counts[None, :], m, 0)


def is_canonical(term):
    cre = [p for p, a in term if a == 1]
    ann = [p for p, a in term if a == 0]
    return (list(term) == [(p, 1) for p in cre] + [(p, 0) for p in ann]
            and cre == sorted(cre, reverse=True) and len(set(cre)) == len(cre)
            and ann == sorted(ann, reverse=True) and len(set(ann)) == len(ann))


def assert_result_form(op):
    for term, value in op.items():
        assert type(value) is complex
        assert abs(value) > 1e-12
        assert is_canonical(term), term
        assert sum(a for _, a in term) * 2 == len(term), term


@pytest.fixture
def gpu(fake_cupy):
    return Bralen()


ONE_BODY = {((0, 1),): 1}
ANN0 = {((0, 0),): 1}


@pytest.mark.parametrize(
    "call, want",
    [
        (lambda b: b.normal_order({}), {}),
        (lambda b: b.multiply({}, ONE_BODY), {}),
        (lambda b: b.commutator(ONE_BODY, {}), {}),
        (lambda b: b.normal_order({((0, 0), (0, 1)): 1}), {(): 1, ((0, 1), (0, 0)): -1}),
        (lambda b: b.normal_order({((0, 1),): 1}), {}),
        (lambda b: b.normal_order({((0, 1), (1, 1)): 1, ((0, 1), (0, 0)): 2}), {((0, 1), (0, 0)): 2}),
        (lambda b: b.multiply(ONE_BODY, ANN0), {((0, 1), (0, 0)): 1}),
        (lambda b: b.multiply(ANN0, ONE_BODY), {(): 1, ((0, 1), (0, 0)): -1}),
        (lambda b: b.multiply(ONE_BODY, {((1, 1),): 1}), {}),
        (lambda b: b.commutator(ONE_BODY, ANN0), {(): -1, ((0, 1), (0, 0)): 2}),
        # Spin-orbital 63, the last the two words hold, and 32, the first of the high word.
        (lambda b: b.normal_order({((63, 0), (32, 1)): 0.5}), {((32, 1), (63, 0)): -0.5}),
    ],
)
def test_algebra_cases(gpu, call, want):
    got = call(gpu)
    assert_result_form(got)
    assert set(got) == set(want)
    for k, v in want.items():
        assert got[k] == pytest.approx(v, abs=1e-14)


def test_commutator_of_an_operator_with_itself_is_empty_and_antisymmetric(gpu):
    rng = random.Random(3)
    a, b = random_op(rng, 6, 8, 8, conserving=True), random_op(rng, 6, 8, 8, conserving=True)
    assert gpu.commutator(a, a) == {}
    ab, ba = gpu.commutator(a, b), gpu.commutator(b, a)
    assert set(ab) == set(ba)
    for k in ab:
        assert ab[k] == pytest.approx(-ba[k], abs=1e-13)


def test_operands_are_left_unchanged(gpu):
    rng = random.Random(4)
    a, b = random_op(rng, 6, 6, 8, conserving=True), random_op(rng, 6, 6, 8, conserving=True)
    a0, b0 = dict(a), dict(b)
    gpu.multiply(a, b)
    gpu.commutator(a, b)
    gpu.normal_order(a)
    assert a == a0 and list(a) == list(a0) and b == b0


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("conserving", [True, False])
def test_algebra_matches_dense_matrices(gpu, seed, conserving):
    n = 6
    rng = random.Random(seed)
    a = random_op(rng, n, 5, 6, conserving=conserving)
    b = random_op(rng, n, 5, 6, conserving=conserving)
    A, B = fock_matrix(a, n), fock_matrix(b, n)
    cases = [
        (gpu.normal_order(a), A),
        (gpu.multiply(a, b), matmul(A, B)),
        (gpu.commutator(a, b), matmul(A, B) - matmul(B, A)),
    ]
    for got, want in cases:
        assert_result_form(got)
        np.testing.assert_allclose(fock_matrix(got, n), number_conserving(want, n), atol=1e-11)


@pytest.mark.parametrize("seed", range(5))
def test_algebra_agrees_with_the_reference_backend(gpu, seed):
    rng = random.Random(100 + seed)
    n = 8
    a, b = random_op(rng, n, 10, 8, conserving=True), random_op(rng, n, 10, 8, conserving=True)
    ref = Heskin()
    for name, args in [("normal_order", (a,)), ("multiply", (a, b)), ("commutator", (a, b))]:
        got, want = getattr(gpu, name)(*args), getattr(ref, name)(*args)
        # Same canonical terms; OpenFermion drops sums below 1e-8 as it adds.
        for k in set(got) | set(want):
            if k in got and k in want:
                assert got[k] == pytest.approx(want[k], abs=1e-10), (name, k)
            else:
                assert abs(got.get(k, 0) or want.get(k, 0)) < 1e-8, (name, k)


def test_round_trip_of_a_canonical_operator(gpu):
    rng = random.Random(9)
    h = Heskin().normal_order(random_op(rng, 8, 20, 8, conserving=True))
    got = gpu.normal_order(h)
    assert set(got) == set(h)
    for k in h:
        assert got[k] == pytest.approx(h[k], abs=1e-13)


def test_operations_need_cupy(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", None)
    b = Bralen()
    for call in (lambda: b.normal_order({}), lambda: b.multiply({}, {}), lambda: b.commutator({}, {})):
        with pytest.raises(ImportError):
            call()


def test_algebra_does_not_need_openfermion(gpu, monkeypatch):
    monkeypatch.setitem(sys.modules, "openfermion", None)
    assert gpu.multiply(ONE_BODY, ANN0) == {((0, 1), (0, 0)): 1}


def test_subclass_kernels_are_the_ones_that_run(fake_cupy):
    calls = []

    class Traced(Bralen):
        @classmethod
        def _merge(cls, xp, lo, hi, c, tol=1e-12):
            calls.append(len(lo))
            return Bralen._merge.__func__(cls, xp, lo, hi, c, tol)

    Traced().multiply(ONE_BODY, ANN0)
    assert calls  # every merge of the call went through the subclass


# ---------------------------------------------------------------------------
# Errors: bad terms and coefficients are refused with a clear error
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "op, exc, phrase",
    [
        ({((0, 2),): 1}, ValueError, "action"),
        ({((0, -1), (0, 1)): 1}, ValueError, "action"),
        ({((-1, 1), (0, 0)): 1}, ValueError, "negative"),
        ({((64, 1), (0, 0)): 1}, OverflowError, "64"),
        ({((2**70, 1), (0, 0)): 1}, OverflowError, "64-bit"),
        ({((1.0, 1), (0, 0)): 1}, TypeError, None),
        ({((0, 1), (0, 0)): float("nan")}, ValueError, "finite"),
        ({(): float("inf")}, ValueError, "finite"),
        ({((0, 1, 2),): 1}, ValueError, "unpack"),
    ],
)
def test_bad_operators_are_refused(gpu, op, exc, phrase):
    with pytest.raises(exc, match=phrase):
        gpu.normal_order(op)


def test_non_finite_coefficient_is_refused_not_spread(gpu):
    # Without the refusal, the NaN would reach every monomial sorted after it.
    with pytest.raises(ValueError, match="finite"):
        gpu.multiply({((0, 1), (0, 0)): float("nan"), ((3, 1), (3, 0)): 1.0}, {(): 1})


# ---------------------------------------------------------------------------
# Registry
# ---------------------------------------------------------------------------

def test_registry_reaches_the_class_and_refuses_it_without_a_device(monkeypatch):
    from tesvar import registry

    assert registry.backend_class("gpu") is Bralen
    monkeypatch.setitem(sys.modules, "cupy", None)
    with pytest.raises(registry.RegistryError, match="backend 'gpu' is not available on this machine"):
        registry.make_backend("gpu")
    _fake_cupy.install(monkeypatch, 0)
    with pytest.raises(registry.RegistryError, match="not available"):
        registry.make_backend("gpu")
    _fake_cupy.install(monkeypatch, 1)
    assert isinstance(registry.make_backend("gpu"), Bralen)


def test_imports_and_constructs_without_numpy_openfermion_or_cupy():
    import subprocess
    import textwrap

    code = textwrap.dedent(
        """
        import sys
        for name in ("numpy", "openfermion", "cupy", "scipy"):
            sys.modules[name] = None  # any import of them fails
        from tesvar.backends.bralen import Bralen
        b = Bralen()
        print(b.name, b.available(), Bralen._truncate_body_fermionic({(): 1}, 0))
        """
    )
    src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(bralen.__file__))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": src})
    assert out.stdout.strip() == "gpu False {(): 1}", out.stderr


def test_molecular_hamiltonian_agrees_with_the_reference_backend(gpu):
    from _problems import h2o_sto3g

    h = dict(h2o_sto3g().hamiltonian.terms)
    i, j, a, b = 8, 9, 10, 13  # HOMO pair to virtuals of both spins
    gen = {((a, 1), (b, 1), (j, 0), (i, 0)): 0.3, ((i, 1), (j, 1), (b, 0), (a, 0)): -0.3}
    ref = Heskin()
    for name, args in [("normal_order", (h,)), ("commutator", (h, gen)), ("multiply", (gen, h))]:
        got, want = getattr(gpu, name)(*args), getattr(ref, name)(*args)
        assert got, name
        for k in set(got) | set(want):
            if k in got and k in want:
                assert got[k] == pytest.approx(want[k], abs=1e-10), (name, k)
            else:
                assert abs(got.get(k, 0) or want.get(k, 0)) < 1e-8, (name, k)


HIGH = (30, 31, 32, 33, 62, 63)  # straddles the word boundary and ends at the last spin-orbital


def relabel(op, labels):
    return {tuple((labels[p], a) for p, a in term): c for term, c in op.items()}


@pytest.mark.parametrize("seed", range(3))
def test_algebra_across_the_word_boundary_matches_dense_matrices(gpu, seed):
    # Spin-orbitals 0..5 relabelled in order onto HIGH: canonical order and
    # every sign are unchanged, but the modes now sit in both words.
    n = 6
    back = {q: p for p, q in enumerate(HIGH)}
    rng = random.Random(50 + seed)
    a, b = random_op(rng, n, 5, 6, conserving=True), random_op(rng, n, 5, 6, conserving=True)
    A, B = fock_matrix(a, n), fock_matrix(b, n)
    ha, hb = relabel(a, HIGH), relabel(b, HIGH)
    for got, want in [(gpu.normal_order(ha), A), (gpu.multiply(ha, hb), matmul(A, B)),
                      (gpu.commutator(ha, hb), matmul(A, B) - matmul(B, A))]:
        assert_result_form(got)
        np.testing.assert_allclose(fock_matrix(relabel(got, back), n), number_conserving(want, n), atol=1e-11)

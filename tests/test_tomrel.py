"""The CPU backend Tomrel: loading, filters, algebra and transforms, checked
against the reference backend on molecular operators and against its own
dictionary path (the native series path must give identical results)."""

from __future__ import annotations

import json
import math
import os
import re
import subprocess
import sys
import textwrap
import threading
from collections import OrderedDict, namedtuple
from decimal import Decimal

import numpy as np
import pytest

from tesvar.backends import tomrel
from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel, _prune

from _dict_path import DictPath
from _oracles import double_generator

SRC = os.path.dirname(os.path.dirname(os.path.abspath(tomrel.__file__)))
SRC = os.path.dirname(SRC)  # the directory that holds the tesvar package


@pytest.fixture(scope="module")
def cpu():
    return Tomrel()



def mol():
    from _problems import h2o_sto3g

    return h2o_sto3g()


def assert_identical(got, want):
    """Keys, key order, value types and values (NaN equal to NaN)."""
    assert list(got) == list(want)
    for k in want:
        g, w = got[k], want[k]
        assert type(g) is type(w), k
        assert g == w or (g != g and w != w), (k, g, w)


def assert_close(got, want):
    """Per key within 1e-10; a key on one side only is below 2e-8."""
    for k in set(got) | set(want):
        if k in got and k in want:
            assert abs(got[k] - want[k]) < 1e-10, k
        else:
            assert abs(got.get(k, want.get(k))) < 2e-8, k


# ---------------------------------------------------------------------------
# Loading and the class.

def test_class_and_loading(cpu):
    assert Tomrel.name == "cpu"
    assert cpu.available() is True
    assert tomrel._VENDOR_DIR == os.path.join(
        os.path.dirname(os.path.dirname(tomrel.__file__)), "_vendor")
    assert tomrel._VENDOR_DIR in sys.path
    assert tomrel._kernel.__name__ == "_velmar"
    assert isinstance(cpu._ref, Heskin)
    assert Tomrel()._ref is not cpu._ref


def _run(code):
    env = dict(os.environ, PYTHONPATH=SRC)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_missing_kernel_in_a_fresh_process():
    got = _run("""
        import json, sys
        sys.modules["_velmar"] = None          # the import of the kernel fails
        from tesvar.backends import tomrel
        t = tomrel.Tomrel()
        out = {"available": t.available(), "error": tomrel._kernel_error,
               "first": sys.path[0] == tomrel._VENDOR_DIR,
               "empty": t.normal_order({}),
               "n_comm0": repr(t.similarity_transform({(): 2.0}, {}, n_comm=0, max_body=None))}
        for name, call in [("commutator", lambda: t.commutator({}, {})),
                           ("multiply", lambda: t.multiply({}, {})),
                           ("normal_order", lambda: t.normal_order({((0, 1),): 1})),
                           ("gradient", lambda: t.gradient({}, {}, set())),
                           ("rotate", lambda: t.rotate_single({}, {}, 0.1, max_body=None))]:
            try:
                call()
                out[name] = "no error"
            except RuntimeError as e:
                out[name] = str(e) if isinstance(e, AttributeError) else "not an AttributeError"
        print(json.dumps(out))
    """)
    assert got["available"] is False and got["first"] is True
    assert got["error"].startswith("ModuleNotFoundError") and "halted" in got["error"]
    assert got["empty"] == {} and got["n_comm0"] == "{(): 2.0}"
    for name in ("commutator", "multiply", "normal_order", "gradient", "rotate"):
        assert "native kernel _velmar is unavailable" in got[name], name
        assert "halted" in got[name], name


def test_vendor_entry_already_on_the_path_is_not_added_again():
    got = _run("""
        import json, os, sys, importlib.util
        found = importlib.util.find_spec("tesvar.backends.tomrel")
        vendor = os.path.join(os.path.dirname(os.path.dirname(found.origin)), "_vendor")
        sys.path.insert(2, vendor)
        before = list(sys.path)
        from tesvar.backends import tomrel
        print(json.dumps({"same": sys.path == before, "available": tomrel.Tomrel().available()}))
    """)
    assert got == {"same": True, "available": True}


def test_rebinding_the_kernel_takes_effect(monkeypatch, cpu):
    monkeypatch.setattr(tomrel, "_kernel", None)
    assert cpu.available() is False
    # A RuntimeError and an AttributeError, as asking None for fast_mul is.
    for call in (lambda: cpu.multiply({(): 1}, {(): 1}), lambda: cpu.commutator({}, {}),
                 lambda: cpu.normal_order({(): 1}), lambda: cpu.gradient({}, {}, {0}),
                 lambda: cpu.similarity_transform({}, {}, n_comm=1, max_body=None)):
        with pytest.raises(AttributeError, match="unavailable") as missing:
            call()
        assert isinstance(missing.value, RuntimeError)
    assert cpu.normal_order({}) == {}
    assert cpu.similarity_transform({(): 1e-12, (): 3}, {}, n_comm=0, max_body=None) == {(): 3}

    class Fake:
        @staticmethod
        def fast_comm(a, b):
            return {"fake": 1}

    monkeypatch.setattr(tomrel, "_kernel", Fake)
    assert cpu.available() is True
    assert cpu.commutator({}, {}) == {"fake": 1}
    # The transforms follow the rebinding too (no native shortcut).
    out = cpu.similarity_transform({(): 1.0}, {((0, 1),): 1}, n_comm=1, max_body=None)
    assert out == {(): 1.0, "fake": 1.0}


# ---------------------------------------------------------------------------
# Filters and argument handling.

@pytest.mark.parametrize("op, tol, want", [
    ({(): 1e-12, ((0, 1),): 2e-12}, None, {((0, 1),): 2e-12}),
    ({(): 0.0, ((0, 1),): 1e-300}, 0.0, {((0, 1),): 1e-300}),
    ({(): 0.0, ((0, 1),): -1}, -1.0, {(): 0.0, ((0, 1),): -1}),
    ({(): float("nan"), ((0, 1),): float("inf")}, None, {((0, 1),): float("inf")}),
    ({(): 3, ((0, 1),): 1e-13j}, None, {(): 3}),
])
def test_prune(op, tol, want):
    got = _prune(op) if tol is None else _prune(op, tol)
    assert got == want and got is not op


@pytest.mark.parametrize("max_body, want_lengths", [
    (0, [0]), (-1, []), (1.9, [0, 2]), (1, [0, 2]), (2, [0, 2, 4]), (True, [0, 2]),
])
def test_truncate_body(cpu, max_body, want_lengths):
    op = {(): 1, ((0, 1), (0, 0)): 2, ((1, 1), (0, 1), (1, 0), (0, 0)): 3, ((5, 1),) * 6: 4}
    assert [len(t) for t in cpu._truncate_body(op, max_body)] == want_lengths
    assert cpu._truncate_body(op, None) is op


@pytest.mark.parametrize("call", [
    lambda t: t._truncate_body({}, "2"),
    lambda t: _prune({}, "x"),
    lambda t: t.similarity_transform({}, {}, n_comm="3", max_body=None),
    lambda t: t.similarity_transform({}, {}, n_comm=1),
    lambda t: t.similarity_transform({}, {}, 1, None),
    lambda t: t.rotate_single({}, {}, "x", max_body=None),
    lambda t: t.rotate_single({}, {}, 0.1),
    lambda t: t.rotate_single({}, {}, 0.1, max_body=[1]),
    lambda t: t.optimal_theta({}, {}, set(), "4"),
    lambda t: t.multiply([], {}),
    lambda t: t.normal_order({((0, 1), (0, 0)): None}),
    lambda t: t.rotate_single({}, {}, None, max_body=None),
])
def test_argument_type_errors(cpu, call):
    with pytest.raises(TypeError):
        call(cpu)


def test_substeps_limits(cpu):
    h = {((0, 1), (0, 0)): 1.0}
    with pytest.raises(ZeroDivisionError):
        cpu.rotate_single(h, {}, 0.1, max_body=None, substeps=0)
    with pytest.raises(ValueError, match="substeps"):
        cpu.rotate_single(h, {}, 0.1, max_body=None, substeps=-2)
    g = double_generator(0, 1, 3, 2)
    assert (cpu.rotate_single(h, g, 0.2, max_body=None, substeps=16.7)
            == cpu.rotate_single(h, g, 0.2, max_body=None, substeps=16))


def test_kernel_limits_propagate(cpu):
    long_term = tuple((k, 1) for k in range(13))
    with pytest.raises(ValueError, match="exceeds the kernel limit"):
        cpu.commutator({long_term: 1}, {tuple((k, 0) for k in range(12)): 1})
    with pytest.raises(ValueError, match="index 200"):
        cpu.similarity_transform({((200, 1), (0, 0)): 1}, {((1, 1),): 1}, n_comm=1, max_body=None)


# ---------------------------------------------------------------------------
# Malformed operands: every term of every operand is read before any
# arithmetic, whatever its coefficient and whatever the other operand holds,
# and refused with the reference backend's exception type. (The reference
# reads a term only when OpenFermion multiplies it, so it lets some through
# where a product is empty; the CPU backend refuses those too. Where the term
# reader's own answer differs from OpenFermion's, a float index for one, the
# reader's is kept: see test_operator_reader.py.)

_Ladder = namedtuple("_Ladder", "index action")
_Term = type("_Term", (tuple,), {})
GOOD = {((1, 1), (0, 0)): 0.5, ((0, 1), (1, 0)): 0.5, ((2, 1), (2, 0)): 1.0}

BAD_OPERANDS = {
    "negative index": {((-1, 1), (-1, 0)): 1.0},
    "negative index in a later pair": {((3, 1), (-2, 0)): 1.0},
    "negative index, zero coefficient": {((-1, 1),): 0.0},
    "negative index in a later term": {((1, 1), (0, 0)): 1.0, ((-128, 0),): 1.0},
    "negative index in a named pair": {((0, 1), _Ladder(-1, 0)): 1.0},
    "negative NumPy index": {((0, 1), (np.int64(-1), 0)): 1.0},
    # Keys and operands of other types take the same range as plain ones.
    "negative index in a tuple subclass key": {_Term(((0, 1), (-1, 0))): 1.0},
    "negative index, OrderedDict operand": OrderedDict({((1, 1), (0, 0)): 1.0, ((-1, 1), (0, 0)): 1.0}),
    "action 7": {((0, 7),): 1.0},
    "action 7, zero coefficient": {((0, 7),): 0.0},
    "text key, None coefficient": {"junk": None},
    "None coefficient": {((0, 1),): None},
    "key not a sequence": {5: 1.0},
    "pair not a sequence": {((0, 1), 3): 1.0},
    # LadderPairError: a ValueError and an IndexError, the reference's two answers.
    "three-value pair": {((0, 1, 2),): 1.0},
    "one-value pair": {((0,),): 1.0},
}

OPERATIONS = {
    "multiply, left": lambda be, x: be.multiply(x, GOOD),
    "multiply, right": lambda be, x: be.multiply(GOOD, x),
    "multiply, other empty": lambda be, x: be.multiply({}, x),
    "commutator, left": lambda be, x: be.commutator(x, GOOD),
    "commutator, right": lambda be, x: be.commutator(GOOD, x),
    "commutator, other empty": lambda be, x: be.commutator({}, x),
    "normal_order": lambda be, x: be.normal_order(x),
    "similarity_transform, h": lambda be, x: be.similarity_transform(x, GOOD, n_comm=2, max_body=None),
    "similarity_transform, generator":
        lambda be, x: be.similarity_transform(GOOD, x, n_comm=2, max_body=None),
    "similarity_transform, empty h": lambda be, x: be.similarity_transform({}, x, n_comm=2, max_body=2),
    "rotate_single, h": lambda be, x: be.rotate_single(x, GOOD, 0.1, max_body=None),
    "rotate_single, generator": lambda be, x: be.rotate_single(GOOD, x, 0.1, max_body=None),
    "rotate_single, empty h": lambda be, x: be.rotate_single({}, x, 0.1, max_body=None),
    "hf_expectation": lambda be, x: be.hf_expectation(x, {0, 1}),
    "gradient, h": lambda be, x: be.gradient(x, GOOD, {0, 1}),
    "gradient, generator": lambda be, x: be.gradient(GOOD, x, {0, 1}),
    "optimal_theta, h": lambda be, x: be.optimal_theta(x, GOOD, {0, 1}, 3),
    "optimal_theta, generator": lambda be, x: be.optimal_theta(GOOD, x, {0, 1}, 3),
}


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("operand", BAD_OPERANDS)
def test_malformed_operands_are_refused_as_the_reference_refuses_them(cpu, operand, operation):
    call, x = OPERATIONS[operation], BAD_OPERANDS[operand]
    with pytest.raises(Exception) as refused:
        call(cpu, x)
    try:
        call(Heskin(), x)
    except Exception as reference:  # noqa: BLE001 - any type, compared below
        assert isinstance(refused.value, type(reference)), (refused.value, reference)


@pytest.mark.parametrize("call", [
    lambda be, h, g: be.commutator(h, g),
    lambda be, h, g: be.multiply(h, g),
    lambda be, h, g: be.normal_order(h),
    lambda be, h, g: be.gradient(h, g, {0}),
    lambda be, h, g: be.similarity_transform(h, g, n_comm=1, max_body=None),
    lambda be, h, g: be.rotate_single(h, g, 0.1, max_body=None),
])
def test_negative_indices_are_refused_in_the_reference_words(cpu, call):
    h = {((-1, 1), (-1, 0)): 1.0}
    g = {((-2, 1), (-1, 0)): 0.3, ((-1, 1), (-2, 0)): -0.3}
    message = r"^Invalid index in factor \(-1, 1\)\. The index should be a non-negative integer\.$"
    for backend in (cpu, Heskin()):
        with pytest.raises(ValueError, match=message):
            call(backend, h, g)


# The backend reads its operands with the kernel's own code, whatever form
# their keys take (pairs of other types, NumPy integers, tuple subclasses):
# its products are the kernel's, bit for bit.
KEY_FORMS = {
    "named pairs": {((1, 1), _Ladder(0, 0)): 0.5, ((0, 1), (1, 0)): 2j, (): 1},
    "NumPy indices": {((np.int64(2), 1), (0, 0)): 1.5, ((0, 1), (np.int32(2), 0)): -1.5},
    "tuple subclass key": {_Term(((3, 1), (1, 0))): 1.0, ((1, 1), (3, 0)): 1.0},
    "bool index": {((True, 1), (0, 0)): 1.0, ((0, 0), (2, 1)): 0.25},
}


@pytest.mark.parametrize("operand", KEY_FORMS)
def test_products_are_the_kernels_whatever_the_key_form(cpu, operand):
    x, kernel = KEY_FORMS[operand], tomrel._kernel
    assert_identical(cpu.multiply(x, GOOD), kernel.fast_mul(x, GOOD))
    assert_identical(cpu.multiply(GOOD, x), kernel.fast_mul(GOOD, x))
    assert_identical(cpu.commutator(x, GOOD), kernel.fast_comm(x, GOOD))
    assert_identical(cpu.commutator(GOOD, x), kernel.fast_comm(GOOD, x))
    plain = {tuple((int(p), int(a)) for p, a in t): c for t, c in x.items()}
    assert_identical(cpu.normal_order(x), cpu.normal_order(plain))


# ---------------------------------------------------------------------------
# normal_order.

@pytest.mark.parametrize("op, want", [
    ({}, []),
    ({((1, 0), (0, 1)): 1, ((0, 1), (1, 0)): 1}, []),
    ({((0, 0), (0, 1)): 1}, [(((0, 1), (0, 0)), -1), ((), 1)]),
    # Sums of exactly 1e-12 are dropped, 2e-12 kept.
    ({((0, 1), (1, 1)): -1e-12, ((1, 1), (0, 1)): 0.0}, []),
    ({((0, 1), (1, 1)): -2e-12, ((1, 1), (0, 1)): 0.0}, [(((1, 1), (0, 1)), 2e-12)]),
    # A key that passes through zero and is revived keeps its first place.
    ({((0, 1), (1, 1)): 1, ((1, 1), (0, 1)): 1, ((2, 1),): 1, ((1, 1), (0, 1), (3, 0), (3, 1)): 2},
     [(((1, 1), (0, 1)), 2), (((2, 1),), 1), (((3, 1), (1, 1), (0, 1), (3, 0)), -2)]),
])
def test_normal_order(cpu, op, want):
    got = cpu.normal_order(op)
    assert list(got.items()) == want
    assert all(type(c) is complex for c in got.values())


def test_multiply_keeps_the_kernel_cut(cpu):
    assert cpu.multiply({(): 1e-5}, {(): 1e-5}) == {}
    assert cpu.multiply({(): 1e-4}, {(): 1e-4}) == {(): 1e-8 + 0j}


# ---------------------------------------------------------------------------
# Against the reference backend on a molecule.

def test_algebra_matches_the_reference_on_a_molecule(cpu):
    prob = mol()
    h = dict(prob.hamiltonian.terms)
    g = double_generator(6, 7, 11, 10, 0.7)
    ref = cpu._ref
    assert_close(cpu.commutator(h, g), ref.commutator(h, g))
    assert_close(cpu.multiply(g, h), ref.multiply(g, h))
    # Exactly the kernel's own results.
    assert_identical(cpu.commutator(h, g), tomrel._kernel.fast_comm(h, g))
    assert_identical(cpu.multiply(g, h), tomrel._kernel.fast_mul(g, h))
    scrambled = {tuple(reversed(t)): c for t, c in list(h.items())[:300]}
    assert_close(cpu.normal_order(scrambled), ref.normal_order(scrambled))


def test_transforms_match_the_reference_on_a_molecule(cpu):
    prob = mol()
    h = dict(prob.hamiltonian.terms)
    t = double_generator(6, 7, 11, 10, 0.05)
    t.update(double_generator(8, 9, 13, 12, -0.03))
    ref = cpu._ref
    assert_close(cpu.similarity_transform(h, t, n_comm=2, max_body=2),
                 ref.similarity_transform(h, t, n_comm=2, max_body=2))
    g = double_generator(6, 7, 11, 10)
    assert_close(cpu.rotate_single(h, g, 0.1, max_body=None, substeps=1),
                 ref.rotate_single(h, g, 0.1, max_body=None, substeps=1))


def test_scalars_match_the_reference(cpu):
    prob = mol()
    h = dict(prob.hamiltonian.terms)
    occ = prob.occupied
    ref = cpu._ref
    assert cpu.hf_expectation(h, occ) == ref.hf_expectation(h, occ)
    for g in (double_generator(6, 7, 11, 10), double_generator(2, 9, 13, 10), double_generator(0, 1, 13, 12)):
        assert abs(cpu.gradient(h, g, occ) - ref.gradient(h, g, occ)) < 1e-10


def test_optimal_theta_is_the_reference_search():
    from _problems import h2

    prob = h2()
    cpu = Tomrel()
    h = dict(prob.hamiltonian.terms)
    g = double_generator(0, 1, 3, 2)
    assert cpu.optimal_theta(h, g, prob.occupied, 2.9) == cpu._ref.optimal_theta(
        h, g, prob.occupied, 2)


def test_native_gradient_equals_the_hf_sum_of_the_kernel_commutator(cpu):
    prob = mol()
    h = dict(prob.hamiltonian.terms)
    occ = prob.occupied
    # A rotated operator carries three-body terms, which count too.
    rotated = cpu.rotate_single(h, double_generator(6, 9, 13, 10), 0.3, max_body=None, substeps=2)
    for op in (h, rotated):
        for g in (double_generator(6, 7, 11, 10), double_generator(4, 9, 13, 12), double_generator(0, 3, 11, 10, -0.4)):
            want = cpu._ref.hf_expectation(cpu.commutator(op, g), occ).real
            assert cpu.gradient(op, g, occ) == want
            assert DictPath().gradient(op, g, occ) == want


def test_gradient_asks_the_private_reference_backend():
    class Ref:
        def hf_expectation(self, c, occupied):
            return complex(len(c), 1)

    t = Tomrel()
    t._ref = Ref()
    h = {((0, 1), (0, 0)): 1.0, ((1, 1), (0, 0)): 0.5}
    g = double_generator(0, 1, 3, 2)
    assert t.gradient(h, g, {0, 1}) == float(len(t.commutator(h, g))) > 0
    assert t.hf_expectation({}, ()) == 1j


# ---------------------------------------------------------------------------
# The native series path against the dictionary path.

def _mixed_h():
    prob = mol()
    h = {}
    for k, (t, c) in enumerate(prob.hamiltonian.terms.items()):
        # Every coefficient type the dictionaries may hold, and non-canonical keys.
        h[t] = [c, c.real, int(c.real * 4), c][k % 4]
        if k % 7 == 0:
            h[tuple(reversed(t))] = 1e-13 * (k % 3)
    return h


@pytest.mark.parametrize("max_body", [None, 2, 1, 3.5])
def test_native_similarity_equals_the_dictionary_path(cpu, max_body):
    h = _mixed_h()
    t = double_generator(6, 7, 11, 10, 0.2)
    t.update(double_generator(4, 9, 13, 12, 1e-5))
    t.update(double_generator(0, 1, 13, 10, 3))
    for n_comm in (0, 1, 3):
        assert_identical(cpu.similarity_transform(h, t, n_comm=n_comm, max_body=max_body),
                         DictPath().similarity_transform(h, t, n_comm=n_comm, max_body=max_body))


def _outcome(call):
    """The result of a call, or the type and text of the ValueError it raised."""
    try:
        return call()
    except ValueError as exc:
        return ("ValueError", str(exc))


@pytest.mark.parametrize("theta, max_body, substeps", [
    (0.15, None, 2), (0.0, None, 3), (2.5, 2, 4), (0.4, 1, 2), (3.0, None, 8),
    (30.0, None, 1),  # the series cannot converge: both paths refuse it alike
])
def test_native_rotation_equals_the_dictionary_path(cpu, theta, max_body, substeps):
    h = _mixed_h()
    g = double_generator(6, 7, 11, 10)
    g.update(double_generator(8, 9, 11, 10, 0.5))
    got, want = (_outcome(lambda b=b: b.rotate_single(h, g, theta, max_body=max_body,
                                                      substeps=substeps))
                 for b in (cpu, DictPath()))
    if isinstance(want, tuple):
        assert got == want
    else:
        assert_identical(got, want)


def test_native_paths_with_special_values(cpu):
    h = {(): float("nan"), ((0, 1), (0, 0)): 1, ((1, 1), (1, 0)): float("inf"),
         ((1, 0), (0, 1)): 2.0, ((2, 1), (2, 0)): 1e-13}
    g = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
    for call in (lambda b: b.similarity_transform(h, g, n_comm=2, max_body=None),
                 lambda b: b.rotate_single(h, g, 0.3, max_body=None, substeps=2)):
        assert_identical(call(cpu), call(DictPath()))


NAN, INF = float("nan"), float("inf")
NON_FINITE = {
    "NaN beside a finite term": {((1, 1), (0, 0)): NAN, ((0, 1), (0, 0)): 1.0},
    "infinity beside a finite term": {((1, 1), (2, 0)): INF, ((0, 1), (0, 0)): 1.0},
    "infinity alone": {((0, 1), (1, 0)): INF},
    "NaN imaginary part": {((1, 1), (0, 0)): complex(1.0, NAN), ((0, 1), (0, 0)): 0.5},
    "infinite imaginary part": {((1, 1), (0, 0)): complex(0.0, INF)},
    "infinity and NaN parts": {((1, 1), (0, 0)): complex(INF, NAN)},
    "-infinity, out of order": {((0, 0), (1, 1)): -INF, (): 2.0},
    "infinities that cancel": {((0, 0), (0, 1)): INF, ((0, 1), (0, 0)): INF},
    # The kernel refuses the first term, or (commutator, multiply) its product
    # with UNIT_SINGLE, before it reads the non-finite value: the reference
    # still answers for the whole operand.
    "NaN after a refused action": {((0, 2),): 1.0, ((1, 1), (0, 0)): NAN},
    "infinity after an index beyond the kernel": {((200, 1),): 1.0, ((1, 1), (0, 0)): INF},
    "NaN after a term too long for a product": {tuple((k, 1) for k in range(23)): 1.0, ((1, 1), (0, 0)): NAN},
    # Operators built from NumPy arrays hold NumPy scalars, some of which are
    # no float or complex subclass; Decimal converts in its own code too.
    "NumPy float64 infinity": {((1, 1), (2, 0)): np.float64(INF), ((0, 1), (0, 0)): 1.0},
    "NumPy float64 infinities that cancel": {((0, 0), (0, 1)): np.float64(INF),
                                             ((0, 1), (0, 0)): np.float64(INF)},
    "NumPy float32 NaN": {((1, 1), (0, 0)): np.float32(NAN), ((0, 1), (0, 0)): np.float32(0.5)},
    "NumPy longdouble -infinity": {((0, 0), (1, 1)): np.longdouble(-INF), (): 2.0},
    "NumPy complex128 infinite imaginary part": {((1, 1), (0, 0)): np.complex128(complex(0.0, INF))},
    "NumPy complex64 NaN real part": {((1, 1), (0, 0)): np.complex64(complex(NAN, 1.0)),
                                      ((0, 1), (0, 0)): 1.0},
    "Decimal infinity": {((1, 1), (2, 0)): Decimal("Infinity"), ((0, 1), (0, 0)): 1.0},
    "OrderedDict, NumPy infinity": OrderedDict({((1, 1), (2, 0)): np.float64(INF), ((0, 1), (0, 0)): 1.0}),
    "OrderedDict, NaN": OrderedDict({((1, 1), (0, 0)): NAN, ((0, 1), (0, 0)): 1.0}),
}
UNIT_SINGLE = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
NON_FINITE_CALLS = {
    "normal_order": lambda be, x: be.normal_order(x),
    "multiply by one": lambda be, x: be.multiply(x, {(): 1}),
    "multiply, right": lambda be, x: be.multiply(UNIT_SINGLE, x),
    "commutator": lambda be, x: be.commutator(x, UNIT_SINGLE),
    "commutator, generator": lambda be, x: be.commutator(UNIT_SINGLE, x),
    "similarity_transform": lambda be, x: be.similarity_transform(x, UNIT_SINGLE, n_comm=2, max_body=None),
    "similarity_transform, max_body 1":
        lambda be, x: be.similarity_transform(x, UNIT_SINGLE, n_comm=2, max_body=1),
    "similarity_transform, generator":
        lambda be, x: be.similarity_transform(UNIT_SINGLE, x, n_comm=2, max_body=None),
    "rotate_single": lambda be, x: be.rotate_single(x, UNIT_SINGLE, 0.1, max_body=None, substeps=2),
    "rotate_single, generator": lambda be, x: be.rotate_single(UNIT_SINGLE, x, 0.1, max_body=None),
}


def _result_or_error(call):
    try:
        return call()
    except Exception as exc:  # noqa: BLE001 - compared by type and text
        return (type(exc), str(exc))


@pytest.mark.parametrize("operation", NON_FINITE_CALLS)
@pytest.mark.parametrize("operand", NON_FINITE)
def test_non_finite_coefficients_follow_the_reference(cpu, operand, operation):
    call, x = NON_FINITE_CALLS[operation], NON_FINITE[operand]
    want = _result_or_error(lambda: call(Heskin(), x))
    for backend in (cpu, DictPath()):
        got = _result_or_error(lambda b=backend: call(b, x))
        if isinstance(want, tuple):
            assert got == want
        else:
            assert_identical(got, want)


class _EmptyingAction:
    """An action whose __index__ empties the operator that holds it."""

    def __init__(self, op):
        self.op = op

    def __index__(self):
        self.op.clear()
        return 1

    def __repr__(self):
        return "EmptyingAction()"


@pytest.mark.parametrize("operation", ["multiply", "commutator"])
@pytest.mark.parametrize("side", ["a", "b"])
def test_non_finite_operand_reaches_the_reference_before_its_hooks_run(cpu, operation, side):
    def call(backend):
        op = {((1, 1), (0, 0)): 2.0}
        op[((0, _EmptyingAction(op)),)] = 1.0
        op[((2, 1), (2, 0))] = NAN
        operands = (op, UNIT_SINGLE) if side == "a" else (UNIT_SINGLE, op)
        return _result_or_error(lambda: getattr(backend, operation)(*operands))

    want = call(Heskin())
    for backend in (cpu, DictPath()):
        got = call(backend)
        if isinstance(want, tuple):
            assert got == want
        else:
            assert_identical(got, want)


# ---------------------------------------------------------------------------
# Transform edge cases.

def test_transform_edge_cases(cpu):
    h = {(): 1e-12, ((0, 1), (0, 0)): 2.0, ((1, 1), (0, 1), (1, 0), (0, 0)): 1e-13,
         ((2, 1), (2, 0)): 2e-13}
    before = list(h.items())
    out = cpu.similarity_transform(h, {}, n_comm=2, max_body=None)
    assert out == {((0, 1), (0, 0)): 2.0} and out is not h
    out = cpu.rotate_single(h, {}, 0.5, max_body=None)
    assert out == {(): 1e-12, ((0, 1), (0, 0)): 2.0, ((2, 1), (2, 0)): 2e-13}
    assert cpu.rotate_single(h, {}, 0.5, max_body=1) == {(): 1e-12, ((0, 1), (0, 0)): 2.0,
                                                        ((2, 1), (2, 0)): 2e-13}
    assert cpu.similarity_transform(h, {}, n_comm=0, max_body=0) == {}
    assert list(h.items()) == before
    with pytest.raises(OverflowError):
        cpu.similarity_transform(h, {}, n_comm=171, max_body=None)


def test_rotation_moves_the_occupation(cpu):
    h = {((0, 1), (0, 0)): 1}
    g = {((1, 1), (0, 0)): 1, ((0, 1), (1, 0)): -1}
    out = cpu.rotate_single(h, g, math.pi / 2, max_body=None)
    assert abs(out[((1, 1), (1, 0))] - 1) < 1e-12
    assert all(abs(c) < 1e-12 for t, c in out.items() if t != ((1, 1), (1, 0)))
    back = cpu.rotate_single(cpu.rotate_single(h, g, 0.7, max_body=None), g, -0.7,
                             max_body=None)
    assert abs(back[((0, 1), (0, 0))] - 1) < 1e-12


def test_truncation_limits_every_term(cpu):
    prob = mol()
    h = dict(prob.hamiltonian.terms)
    h[((1, 1), (3, 1), (5, 1), (5, 0), (3, 0), (1, 0))] = 0.5
    g = double_generator(6, 7, 11, 10)
    # Each transform against its own body limit (max_body n keeps 2n ladders);
    # without a limit both reach the three-body term put in h and beyond.
    for max_body in (1, 2):
        for out in (cpu.similarity_transform(h, g, n_comm=2, max_body=max_body),
                    cpu.rotate_single(h, g, 0.2, max_body=max_body, substeps=2)):
            assert out and max(len(t) for t in out) == 2 * max_body
    for out in (cpu.similarity_transform(h, g, n_comm=2, max_body=None),
                cpu.rotate_single(h, g, 0.2, max_body=None, substeps=2)):
        assert max(len(t) for t in out) > 6


def test_transform_too_large_for_the_memory_is_refused_and_leaves_the_backend_sound():
    # Under an address-space limit a little above what the process maps, a
    # transform far larger stops with the refusal, and the next call still
    # gives the result of the same call before the limit, bit for bit.
    tests = os.path.dirname(os.path.abspath(__file__))
    got = _run(f"""
        import json, resource, sys
        sys.path.insert(0, {tests!r})
        from _oracles import double_generator
        from _problems import h2o_sto3g
        from tesvar.backends.base import TransformTooLarge
        from tesvar.backends.tomrel import Tomrel

        h = dict(h2o_sto3g().hamiltonian.terms)
        g = {{}}
        for i, j, a, b in [(i, j, a, b) for i in (4, 6, 8) for j in (5, 7, 9)
                           for a in (10, 12) for b in (11, 13)]:
            g.update(double_generator(i, j, a, b, 0.05))
        cpu = Tomrel()
        before = list(cpu.similarity_transform(h, g, n_comm=1, max_body=None).items())
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (128 << 20), hard))
        try:
            cpu.similarity_transform(h, g, n_comm=4, max_body=None)
            refused = None
        except TransformTooLarge as exc:
            refused = [str(exc), isinstance(exc, ValueError), isinstance(exc, MemoryError)]
        after = list(cpu.similarity_transform(h, g, n_comm=1, max_body=None).items())
        print(json.dumps({{"refused": refused, "same": after == before}}))
        """)
    assert got["refused"] is not None, "the transform was not refused"
    text, is_value_error, is_memory_error = got["refused"]
    assert re.fullmatch(r"the similarity transform would need (about|at least) [\d.]+ [MG]iB of "
                        r"memory \(\d+ terms after [0-4] of 4 nested commutators\), more than "
                        r"the [\d.]+ [MG]iB available", text), text
    assert is_value_error and is_memory_error
    assert got["same"]


def test_threads_give_the_serial_results(cpu):
    h = _mixed_h()
    g = double_generator(6, 7, 11, 10, 0.3)
    serial = list(cpu.similarity_transform(h, g, n_comm=2, max_body=2).items())
    results = []

    def work():
        results.append(list(Tomrel().similarity_transform(h, g, n_comm=2, max_body=2).items()))

    threads = [threading.Thread(target=work) for _ in range(3)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(results) == 3
    for r in results:
        assert [k for k, _ in r] == [k for k, _ in serial]
        assert all(a == b or (a != a and b != b) for (_, a), (_, b) in zip(r, serial))

"""The native operator kernel _velmar: worked examples, the accumulator's cut
rules, argument handling and limits, and cross-checks against the Fock-space
action of random strings and against OpenFermion's algebra."""

from __future__ import annotations

import cmath
import itertools
import math
import random
import threading

import numpy as np
import pytest

import tesvar.backends.tomrel  # puts _vendor on the search path  # noqa: F401

import _velmar  # noqa: E402
from _oracles import fock_matrix, random_op  # noqa: E402
fast_normal_order = _velmar.fast_normal_order
fast_mul = _velmar.fast_mul
fast_comm = _velmar.fast_comm


def items(d):
    return list(d.items())


def test_module_text():
    assert _velmar.__doc__ == "C++ kernel for fermionic normal-ordering, mul, comm"
    assert "Normal-order a single ladder string" in fast_normal_order.__doc__
    assert "[A, B] = A\u00b7B \u2212 B\u00b7A" in fast_comm.__doc__


# ---------------------------------------------------------------------------
# Worked examples, with their exact key order.

NORMAL_ORDER_CASES = [
    ((), [((), 1)]),
    (((0, 0), (0, 1)), [(((0, 1), (0, 0)), -1), ((), 1)]),
    (((2, 0), (1, 1), (2, 1)), [(((2, 1), (1, 1), (2, 0)), -1), (((1, 1),), -1)]),
    (((1, 0), (2, 0), (1, 1), (2, 1)),
     [(((2, 1), (1, 1), (2, 0), (1, 0)), 1), (((1, 1), (1, 0)), 1),
      (((2, 1), (2, 0)), 1), ((), -1)]),
    (((0, 0), (0, 1), (0, 0), (0, 1)), [(((0, 1), (0, 0)), -1), ((), 1)]),
    (((0, 1), (3, 1), (1, 1)), [(((3, 1), (1, 1), (0, 1)), 1)]),
    (((1, 1), (0, 0)), [(((1, 1), (0, 0)), 1)]),
    (((0, 1), (0, 1)), []),
    (((0, 1), (1, 1), (0, 1)), []),
    (((0, 1), (1, 0), (0, 1)), []),
    (((0, 1), (0, 0), (0, 1)), [(((0, 1),), 1)]),
    (((0, 0), (127, 0)), [(((127, 0), (0, 0)), -1)]),
    (([0, 1],), [(((0, 1),), 1)]),
    # Indices are signed bytes, compared as such: -128 and 127 come back
    # unchanged, and a negative index sorts below 0.
    (((-128, 1), (127, 0)), [(((-128, 1), (127, 0)), 1)]),
    (((-128, 0), (127, 0)), [(((127, 0), (-128, 0)), -1)]),
    (((-1, 1), (0, 1)), [(((0, 1), (-1, 1)), -1)]),
    (((-1, 0), (-1, 1)), [(((-1, 1), (-1, 0)), -1), ((), 1)]),
    (([-1, 1], (-2, 1)), [(((-1, 1), (-2, 1)), 1)]),
    # An operator is read by its first two items; any after them are ignored.
    (((0, 1, 99),), [(((0, 1),), 1)]),
    (([2, 0, "x"], (1, 1, None, None)), [(((1, 1), (2, 0)), -1)]),
]


@pytest.mark.parametrize("term, expected", NORMAL_ORDER_CASES)
def test_normal_order_examples(term, expected):
    got = fast_normal_order(tuple(term))
    assert items(got) == expected
    assert all(type(c) is complex for c in got.values())


PRODUCT_CASES = [
    (fast_mul, {((0, 0),): 1}, {((0, 1),): 1}, [(((0, 1), (0, 0)), -1), ((), 1)]),
    (fast_comm, {((0, 0),): 1}, {((0, 1),): 1}, [(((0, 1), (0, 0)), -2), ((), 1)]),
    (fast_comm, {((0, 1), (1, 0)): 1}, {((1, 1), (0, 0)): 1},
     [(((0, 1), (0, 0)), 1), (((1, 1), (1, 0)), -1)]),
    (fast_comm, {((0, 1), (0, 0)): 1}, {((1, 1), (1, 0)): 1}, []),
    (fast_mul, {}, {((0, 1),): 1}, []),
    (fast_mul, {((0, 1),): 1}, {}, []),
    # Pair order: a's terms outer, b's inner, a·b before b·a within a pair.
    (fast_comm, {((0, 1),): 1, ((1, 1),): 1j}, {((2, 0),): 2},
     [(((0, 1), (2, 0)), 4), (((1, 1), (2, 0)), 4j)]),
    (fast_mul, {((3, 1),): 1, ((1, 1),): 1}, {((2, 1),): 1, ((0, 0),): 1},
     [(((3, 1), (2, 1)), 1), (((3, 1), (0, 0)), 1), (((2, 1), (1, 1)), -1),
      (((1, 1), (0, 0)), 1)]),
    # Signed indices, through the merge of two ordered terms and a contraction.
    (fast_mul, {((0, 1),): 1}, {((2, 1), (-1, 1)): 1}, [(((2, 1), (0, 1), (-1, 1)), -1)]),
    (fast_comm, {((-128, 0),): 1}, {((-128, 1),): 1}, [(((-128, 1), (-128, 0)), -2), ((), 1)]),
    (fast_comm, {}, {((-1, 1),): 0.0}, []),
    # Items after an operator's second ignored, in either operand.
    (fast_mul, {((0, 1, 99),): 1}, {((1, 0, "x"),): 1}, [(((0, 1), (1, 0)), 1)]),
    (fast_comm, {((0, 0),): 1}, {((0, 1, 0, 0),): 1}, [(((0, 1), (0, 0)), -2), ((), 1)]),
]


@pytest.mark.parametrize("fn, a, b, expected", PRODUCT_CASES)
def test_product_examples(fn, a, b, expected):
    assert items(fn(a, b)) == expected


# ---------------------------------------------------------------------------
# The accumulator's rules, seen through products with the constant term.

K = ((1, 1), (0, 1))          # canonical
K_SWAPPED = ((0, 1), (1, 1))  # normal-orders to -K
CONST = {(): 1.0}

ACC_CASES = [
    ("new at exactly 1e-8 kept", {(): 1e-8}, [((), 1e-8)]),
    ("new at 9.9e-9 dropped", {(): 9.9e-9}, []),
    ("complex magnitude counts", {(): 6e-9 + 8e-9j}, [((), 6e-9 + 8e-9j)]),
    ("live sum of exactly 1e-8 kept", {K_SWAPPED: 2e-8, K: 1e-8}, [(K, -2e-8 + 1e-8)]),
    ("live sum below 1e-8 removed", {K_SWAPPED: 2e-8, K: 1.01e-8}, []),
    ("two small contributions never live", {K_SWAPPED: 6e-9, K: -6e-9}, []),
    ("small added to a live key", {K: 1e-8, K_SWAPPED: -5e-9}, [(K, 1e-8 + 5e-9)]),
    # K cancels to a tombstone, then comes back by a contraction behind the
    # keys that arrived in between.
    ("cancelled key reappears at the end",
     {K: 1, K_SWAPPED: 1, ((2, 1),): 1, ((1, 1), (3, 0), (3, 1), (0, 1)): 1},
     [(((2, 1),), 1), (((3, 1), (1, 1), (0, 1), (3, 0)), -1), (K, 1)]),
]


@pytest.mark.parametrize("name, b, expected", ACC_CASES, ids=[c[0] for c in ACC_CASES])
def test_accumulator_boundaries(name, b, expected):
    assert items(fast_mul(CONST, b)) == expected


def test_skip_test_on_tiny_products():
    assert fast_mul({(): 1e-150}, {(): 1e-151}) == {}  # 1e-301: skipped
    assert fast_mul({(): 1e-150}, {(): 1e-149}) == {}  # 1e-299: sent, then cut
    # A skipped pair still has both terms read: a bad term is refused.
    with pytest.raises(TypeError):
        fast_mul({(): 0.0}, {((1.5, 1),): 1})


def test_nan_coefficients_are_kept():
    got = fast_mul({(): float("nan")}, {((0, 1),): 1})
    assert list(got) == [((0, 1),)] and cmath.isnan(got[((0, 1),)])
    got = fast_mul(CONST, {K: 1.0, K_SWAPPED: complex("nan+0j")})
    assert list(got) == [K] and cmath.isnan(got[K])


def test_infinite_times_nonzero_is_infinite():
    got = fast_mul({(): complex(math.inf, math.inf)}, {(): 1j})
    assert cmath.isinf(got[()])


# ---------------------------------------------------------------------------
# Arguments and limits.

# An index, action or coefficient the conversions refuse is a RuntimeError, and
# a TypeError or an OverflowError as well: a tuple of types asks for all.
REFUSED = (TypeError, RuntimeError)
TOO_LARGE = (OverflowError, RuntimeError)

ERROR_CASES = [
    (lambda: fast_normal_order(((1.0, 1),)), REFUSED),
    (lambda: fast_normal_order(((0, 1.0),)), REFUSED),
    (lambda: fast_normal_order(((None, 1),)), REFUSED),
    (lambda: fast_normal_order(((0,),)), IndexError),
    (lambda: fast_normal_order(((0,), (1, 1, 5))), IndexError),
    # A str is a sequence of characters: its first is no integer index.
    (lambda: fast_normal_order(("ab",)), REFUSED),
    (lambda: fast_normal_order(("a",)), IndexError),
    (lambda: fast_mul({((0, 1), "10"): 1}, {(): 1}), REFUSED),
    (lambda: fast_comm({(): 1}, {("01",): 1}), REFUSED),
    (lambda: fast_normal_order([(0, 1)]), TypeError),
    (lambda: fast_normal_order(term=()), TypeError),
    (lambda: fast_normal_order(None), TypeError),
    (lambda: fast_normal_order(((0, 1), 5)), TypeError),
    (lambda: fast_normal_order(((2**40, 1),)), TOO_LARGE),
    (lambda: fast_normal_order(((-2**31 - 1, 1),)), TOO_LARGE),
    (lambda: fast_normal_order(((2**70, 1),)), TOO_LARGE),
    (lambda: fast_mul({(): 1}), TypeError),
    (lambda: fast_mul({(): 1}, [((0, 1), 1)]), TypeError),
    (lambda: fast_comm({(): 1}, b={}), TypeError),
    (lambda: fast_mul({(): "x"}, {(): 1}), REFUSED),
    (lambda: fast_mul({((0, 1),): 1}, {(): object()}), REFUSED),
    (lambda: fast_mul({(): 10**400}, {(): 1}), TOO_LARGE),
    (lambda: fast_mul({5: 1}, {(): 1}), TypeError),
    # Every term of both operands is read, whatever the other one holds.
    (lambda: fast_mul({((0.5, 1),): 1}, {}), REFUSED),
    (lambda: fast_comm({}, {((0.5, 1),): 1}), REFUSED),
    (lambda: fast_mul({}, {"junk": None}), REFUSED),
    (lambda: fast_comm({((0, 1),): 1}, {((0, 7),): 0.0}), ValueError),
    # The kernel's limits.
    (lambda: fast_normal_order(((0, 1),) * 25), ValueError),
    (lambda: fast_normal_order(((128, 1),)), ValueError),
    (lambda: fast_normal_order(((-129, 0),)), ValueError),
    (lambda: fast_normal_order(((3, 2),)), ValueError),
    (lambda: fast_normal_order(((3, -1),)), ValueError),
    (lambda: fast_mul({((0, 1),) * 13: 1}, {((1, 0),) * 12: 1}), ValueError),
    (lambda: fast_comm({((0, 1),) * 24: 1}, {((1, 0),): 1}), ValueError),
    (lambda: fast_mul({((0, 1),) * 25: 1}, {}), ValueError),
]


@pytest.mark.parametrize("call, error", ERROR_CASES)
def test_errors(call, error):
    with pytest.raises(error) as refused:
        call()
    kinds = error if isinstance(error, tuple) else (error,)
    assert all(isinstance(refused.value, kind) for kind in kinds)


def test_limit_messages_name_the_problem():
    with pytest.raises(ValueError, match="25 operators"):
        fast_normal_order(((0, 1),) * 25)
    with pytest.raises(ValueError, match=r"index 300 is outside the kernel range -128\.\.127"):
        fast_normal_order(((300, 1),))
    with pytest.raises(ValueError, match="index -129"):
        fast_normal_order(((-129, 1),))
    with pytest.raises(ValueError, match="action 7"):
        fast_normal_order(((1, 7),))
    # The refused object's type is named.
    with pytest.raises(RuntimeError, match="index must be an integer, not float"):
        fast_normal_order(((1.0, 1),))
    with pytest.raises(RuntimeError, match=r"^term \('ab',\), pair 'ab': index must be an integer, not str$"):
        fast_normal_order(("ab",))
    with pytest.raises(RuntimeError, match="coefficient must be a number, not str"):
        fast_mul({(): "x"}, {(): 1})


def test_longest_strings_work():
    term = tuple((k, 0) for k in range(12)) + tuple((k, 1) for k in range(12))
    assert len(fast_normal_order(term)) == 4096
    assert len(fast_mul({term[:12]: 1}, {term[12:]: 1})) == 4096


def test_arguments_are_not_changed_and_subclasses_are_accepted():
    class D(dict):
        def items(self):  # never used: the kernel reads storage order
            raise AssertionError

    class T(tuple):
        pass

    a = D({((1, 0),): 1, ((0, 1),): 2})
    b = {((1, 1),): 1.5}
    before = (list(dict.items(a)), list(b.items()))
    assert fast_comm(a, b) == fast_comm(dict(dict.items(a)), b)
    assert (list(dict.items(a)), list(b.items())) == before
    assert fast_normal_order(T(((0, 0), (0, 1)))) == fast_normal_order(((0, 0), (0, 1)))


def test_conversion_hooks_that_change_the_dictionaries():
    b = {}

    class Evil:
        def __init__(self, value):
            self.value = value

        def __complex__(self):
            b.clear()
            b.update({((k, 1),): 1 for k in range(50)})
            return complex(self.value)

    a = {((0, 0),): Evil(2), ((1, 0),): 1}
    b.update({((0, 1),): Evil(3), ((5, 1),): 1})
    got = fast_comm(a, b)
    # The walk sees the entries present when the call began.
    want = fast_comm({((0, 0),): 2, ((1, 0),): 1}, {((0, 1),): 3, ((5, 1),): 1})
    assert items(got) == items(want) and len(want) == 5


# ---------------------------------------------------------------------------
# Cross-checks.

def _canonical(term):
    creators = [p for p, a in term if a == 1]
    annihilators = [p for p, a in term if a == 0]
    k = len(creators)
    return (all(a == 1 for _, a in term[:k])
            and creators == sorted(set(creators), reverse=True)
            and annihilators == sorted(set(annihilators), reverse=True))


def test_random_strings_match_the_fock_space_action():
    rng = random.Random(4)
    n = 5
    for _ in range(300):
        (term,) = random_op(rng, n, 1, 9, coefficient=lambda _: 1)
        got = fast_normal_order(term)
        assert all(_canonical(t) for t in got)
        want, have = fock_matrix({term: 1}, n), fock_matrix(got, n)
        assert np.abs(want - have).max() < 1e-12, term


@pytest.mark.parametrize("seed", range(4))
def test_random_products_match_openfermion(seed):
    import openfermion as of
    rng = random.Random(seed)
    a, b = random_op(rng, 5, 6, 4), random_op(rng, 5, 5, 4)
    fa = sum((of.FermionOperator(t, c) for t, c in a.items()), of.FermionOperator())
    fb = sum((of.FermionOperator(t, c) for t, c in b.items()), of.FermionOperator())
    for fn, want in ((fast_mul, fa * fb), (fast_comm, fa * fb - fb * fa)):
        want = {t: c for t, c in of.normal_ordered(want).terms.items() if abs(c) > 1e-12}
        got = fn(a, b)
        for t in set(want) | set(got):
            assert abs(want.get(t, 0) - got.get(t, 0)) < 1e-10, t
        # Terms on one side only are below the kernel's cut.
        assert all(abs(want[t]) < 2e-8 for t in set(want) - set(got))


def test_threads_give_the_serial_results():
    rng = random.Random(8)
    ops = [(random_op(rng, 10, 40, 6), random_op(rng, 10, 30, 6)) for _ in range(6)]
    serial = [items(fast_comm(a, b)) for a, b in ops]
    results = {}

    def work(k):
        results[k] = [[items(fast_comm(a, b)) for a, b in ops] for _ in range(5)]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for runs in results.values():
        assert all(run == serial for run in runs)


def test_results_are_new_objects_with_tuple_keys():
    a = {((0, 1),): 1}
    got = fast_mul(a, {(): 1})
    assert got is not a and got == {((0, 1),): 1}
    (key,) = got
    assert type(key) is tuple and all(type(p) is tuple and len(p) == 2 for p in key)
    assert all(type(x) is int for p in key for x in p)


def test_reimport_gives_the_same_module():
    import importlib
    import sys

    first = sys.modules.pop("_velmar")
    try:
        assert importlib.import_module("_velmar") is first
    finally:
        sys.modules["_velmar"] = first


def test_every_pair_of_small_strings_is_canonical_and_consistent():
    # Exhaustive over strings of up to three operators on two modes.
    ops = [(p, a) for p in range(2) for a in range(2)]
    for n in range(4):
        for term in itertools.product(ops, repeat=n):
            got = fast_normal_order(term)
            assert all(_canonical(t) for t in got)
            assert fast_mul({term: 1}, {(): 1}) == got

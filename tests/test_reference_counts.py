"""Reference counts across the native readers and writers of operators.

The kernel module, both backends, the exact solver and the other readers hold
each term and coefficient while they read it and let it go afterwards (a
coefficient that is no exact float, NumPy's float64 among them, makes the
reader hold the rest of the dict first). A held reference overwritten instead
of released shows nowhere but in the count: the objects never die. After many
calls every key, pair and coefficient of the operands has the count it had.
"""

from __future__ import annotations

import gc
import sys

import numpy as np
import pytest

from tesvar.backends.heskin import Heskin
from tesvar.backends.tomrel import Tomrel, _kernel
from tesvar.core import _detspace
from tesvar.downfold import majorana
from tesvar.methods import sotran

CALLS = 50

# Number-conserving terms on 4 spin-orbitals.
_TERMS = [
    (((0, 1), (0, 0)), -1.25), (((1, 1), (1, 0)), -0.5), (((2, 1), (2, 0)), 0.25),
    (((3, 1), (3, 0)), 0.75), (((2, 1), (0, 0)), 0.125), (((0, 1), (2, 0)), 0.125),
    (((3, 1), (2, 1), (2, 0), (3, 0)), 0.5),
]
_GENERATOR = [(((2, 1), (0, 0)), 0.5), (((0, 1), (2, 0)), -0.5)]
_STATE = [(0b0011, 1.0), (0b0101, -0.5), (0b1001, 0.25)]

# How the coefficients come: every one read in place, none (the first item
# already makes the reader hold the rest), or from the third item on.
_NUMBERS = {
    "float": lambda k, c: float(c),
    "NumPy float64": lambda k, c: np.float64(c),
    "float, then NumPy float64": lambda k, c: float(c) if k < 2 else np.float64(c),
}


def _fresh(items, number):
    """A dict of new key, pair and coefficient objects (none shared or cached)."""
    out = {}
    for k, (term, c) in enumerate(items):
        key = tuple(tuple([i, a]) for i, a in term)
        out[key] = number(k, c)
    return out


def _objects(*ops):
    """Every key, pair and coefficient made above (small ints are shared)."""
    objs = []
    for op in ops:
        for key, value in op.items():
            objs += [value, *((key, *key) if isinstance(key, tuple) else ())]
    return objs


class _Seq:
    """A hashable sequence that is no tuple: the kernel reads such a key
    through a tuple it makes (and must let go of) on every read."""

    def __init__(self, items):
        self._items = items

    def __len__(self):
        return len(self._items)

    def __getitem__(self, k):
        return self._items[k]

    def __hash__(self):
        return hash(self._items)

    def __eq__(self, other):
        return isinstance(other, _Seq) and self._items == other._items


def _seq_keys(op):
    """op with every key a new _Seq over the same pairs."""
    return {_Seq(key): c for key, c in op.items()}


_CALLS = {
    "_velmar.fast_normal_order": lambda h, g, s: [_kernel.fast_normal_order(t) for t in h],
    "_velmar.fast_mul": lambda h, g, s: _kernel.fast_mul(h, g),
    "_velmar.fast_comm": lambda h, g, s: _kernel.fast_comm(g, h),
    "_velmar.fast_mul, sequence keys": lambda h, g, s: _kernel.fast_mul(_seq_keys(h), g),
    "_velmar.fast_comm, sequence keys": lambda h, g, s: _kernel.fast_comm(g, _seq_keys(h)),
    "Tomrel.commutator, sequence keys": lambda h, g, s: Tomrel().commutator(_seq_keys(h), g),
    "Tomrel.normal_order": lambda h, g, s: Tomrel().normal_order(h),
    "Tomrel.commutator": lambda h, g, s: Tomrel().commutator(h, g),
    "Tomrel.similarity_transform": lambda h, g, s: Tomrel().similarity_transform(h, g, n_comm=2, max_body=None),
    "Tomrel.rotate_single": lambda h, g, s: Tomrel().rotate_single(h, g, 0.2, max_body=None, substeps=2),
    "Tomrel.gradient": lambda h, g, s: Tomrel().gradient(h, g, {0, 1}),
    "Heskin.multiply": lambda h, g, s: Heskin().multiply(h, g),
    "Heskin.normal_order": lambda h, g, s: Heskin().normal_order(h),
    "_detspace.solve_sector": lambda h, g, s: _detspace.solve_sector(h, 4, 2),
    "_detspace.apply": lambda h, g, s: _detspace.apply(h, s, 4),
    "majorana.expand_to_majorana": lambda h, g, s: majorana.expand_to_majorana(h),
    "sotran._as_fermion_operator": lambda h, g, s: sotran._as_fermion_operator(h),
}


@pytest.mark.parametrize("numbers", _NUMBERS)
@pytest.mark.parametrize("call", _CALLS)
def test_reading_keeps_every_reference_count(call, numbers):
    number = _NUMBERS[numbers]
    h, g = _fresh(_TERMS, number), _fresh(_GENERATOR, number)
    state = {det: number(k, c) for k, (det, c) in enumerate(_STATE)}
    run = _CALLS[call]
    objs = _objects(h, g, state)
    # Two calls first: the CPU backend remembers the last operator it read
    # or returned, and holds its keys and values until the next.
    for _ in range(2):
        run(h, g, state)
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(CALLS):
        run(h, g, state)
    gc.collect()
    after = [sys.getrefcount(o) for o in objs]
    gained = {repr(o): a - b for o, a, b in zip(objs, after, before) if a != b}
    assert not gained


# The results' own objects: every key of a kernel result is a new tuple of
# (index, action) tuples that the result's keys share. Those live as long as
# the result, so once the results are dropped the interpreter holds as many
# blocks as before, whatever the number of calls; a pair tuple kept one
# reference too many by the writer would add blocks with every call.
GROWTH_CALLS = 2000

_RESULTS = {
    "_velmar.fast_normal_order": lambda h, g: _kernel.fast_normal_order(((3, 0), (2, 0), (2, 1), (3, 1))),
    # Operators that are no tuples, each read through a tuple made of it.
    "_velmar.fast_normal_order, list operators":
        lambda h, g: _kernel.fast_normal_order(([3, 0], [2, 0], [2, 1, 9], [3, 1])),
    "_velmar.fast_mul": lambda h, g: _kernel.fast_mul(h, g),
    "_velmar.fast_comm": lambda h, g: _kernel.fast_comm(g, h),
    "Tomrel.normal_order": lambda h, g: Tomrel().normal_order(h),
    "Tomrel.multiply": lambda h, g: Tomrel().multiply(h, g),
    "Tomrel.similarity_transform": lambda h, g: Tomrel().similarity_transform(h, g, n_comm=2, max_body=None),
}


@pytest.mark.parametrize("call", _RESULTS)
def test_dropped_results_leave_no_blocks_behind(call):
    run = _RESULTS[call]
    h, g = dict(_TERMS), dict(_GENERATOR)
    assert run(h, g)  # a result with keys to build
    # The first calls fill the interpreter's free lists and caches.
    for _ in range(GROWTH_CALLS // 4):
        run(h, g)
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(GROWTH_CALLS):
        run(h, g)
    gc.collect()
    assert sys.getallocatedblocks() - before < GROWTH_CALLS // 20

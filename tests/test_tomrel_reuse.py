"""The CPU backend reuses the packed form of operators it has just read or
built (a vesk step passes one operator to every gradient, the angle search and
the rotation). An operator changed in place between calls, or one sharing only
some terms with the last, must give what a fresh operator gives: checked
against the dictionary path, bit for bit, keys and order included."""

from __future__ import annotations

import gc
import struct
import sys

import numpy as np
import pytest

from tesvar.backends.tomrel import Tomrel

from _dict_path import DictPath


OCC = [0, 1]
G = {((2, 1), (3, 1), (1, 0), (0, 0)): 0.1, ((0, 1), (1, 1), (3, 0), (2, 0)): -0.1}


def h0():
    return {
        ((0, 1), (0, 0)): -1.25,
        ((1, 1), (1, 0)): -1.25,
        ((2, 1), (2, 0)): -0.47,
        ((3, 1), (3, 0)): -0.47,
        ((0, 1), (2, 0)): 0.1 + 0.2j,
        ((2, 1), (0, 0)): 0.1 - 0.2j,
        ((1, 1), (0, 1), (1, 0), (0, 0)): 0.67,
        ((2, 1), (0, 1), (2, 0), (0, 0)): 0.18,
        ((3, 1), (1, 1), (3, 0), (1, 0)): 0.18,
        ((3, 1), (2, 1), (1, 0), (0, 0)): 0.09,
        ((1, 1), (0, 1), (3, 0), (2, 0)): 0.09,
    }


def bits(op):
    out = []
    for k, v in op.items():
        c = complex(v)
        out.append((k, type(v), struct.pack("<dd", c.real, c.imag)))
    return out


def change_value(h):
    h[((2, 1), (2, 0))] = -0.5


def move_key(h):
    c = h.pop(((0, 1), (0, 0)))
    h[((0, 1), (0, 0))] = c  # same content, new position


def equal_new_key(h):
    key = ((1, 1), (0, 1), (1, 0), (0, 0))
    del h[key]
    h[tuple(tuple(p) for p in key)] = 0.7  # an equal key, another object


def drop_term(h):
    del h[((3, 1), (2, 1), (1, 0), (0, 0))]


def add_term(h):
    h[((3, 1), (2, 0))] = 0.05


def float_to_int(h):
    h[((1, 1), (1, 0))] = -1


EDITS = [change_value, move_key, equal_new_key, drop_term, add_term, float_to_int]


def calls(be, h):
    return [
        struct.pack("<d", be.gradient(h, G, OCC)),
        bits(be.rotate_single(h, G, 0.3, max_body=None)),
        bits(be.similarity_transform(h, G, n_comm=3, max_body=2)),
        struct.pack("<d", be.gradient(h, G, OCC)),
    ]


@pytest.mark.parametrize("edit", EDITS, ids=lambda f: f.__name__)
def test_operator_changed_in_place_between_calls(edit):
    be, ref = Tomrel(), DictPath()
    h = h0()
    assert calls(be, h) == calls(ref, dict(h))
    edit(h)  # the very dictionary the backend just read
    assert calls(be, h) == calls(ref, dict(h))


@pytest.mark.parametrize("edit", [None] + EDITS, ids=lambda f: getattr(f, "__name__", "none"))
def test_rotation_result_and_its_parts(edit):
    """The rotation's own result, a selection of it (as the magnitude cut
    makes) and an edited selection, each read by the next calls."""
    be, ref = Tomrel(), DictPath()
    out = be.rotate_single(h0(), G, 0.4, max_body=None)
    assert bits(out) == bits(ref.rotate_single(h0(), G, 0.4, max_body=None))
    part = {k: v for i, (k, v) in enumerate(out.items()) if i % 3 != 1}
    if edit is not None:
        edit(part)
    for op in (out, part):
        assert calls(be, op) == calls(ref, dict(op))


# An imaginary single: the rotation gives new, purely imaginary entries.
G_IMAG = {((2, 1), (0, 0)): 0.5j, ((0, 1), (2, 0)): 0.5j}
# Generators that commute with every term of the rotated operator: a single
# and an imaginary number operator on orbitals it does not hold.
UNTOUCHED = {
    "far single": {((5, 1), (4, 0)): 0.2, ((4, 1), (5, 0)): -0.2},
    "far number operator": {((6, 1), (6, 0)): 0.3j},
}


@pytest.mark.parametrize("name", sorted(UNTOUCHED))
def test_imaginary_new_entries_transformed_again(name):
    be, ref = Tomrel(), DictPath()
    out = be.rotate_single(h0(), G_IMAG, 0.3, max_body=None)
    assert bits(out) == bits(ref.rotate_single(h0(), G_IMAG, 0.3, max_body=None))
    new = [v for k, v in out.items() if k not in h0()]
    assert any(v.real == 0 and v.imag != 0 for v in new)
    gen = UNTOUCHED[name]
    for transform in (
        lambda b, h: b.rotate_single(h, gen, 0.7, max_body=None),
        lambda b, h: b.similarity_transform(h, gen, n_comm=3, max_body=None),
        lambda b, h: b.similarity_transform(h, gen, n_comm=3, max_body=2),
    ):
        again = transform(be, out)
        assert bits(again) == bits(transform(ref, dict(out)))
        assert calls(be, again) == calls(ref, dict(again))


# ---- a dropped operator is let go -------------------------------------------
# The backend holds the key and value objects of the operator it remembers;
# once the caller drops that operator they must not stay alive with it. A key
# the test keeps shows by its reference count whether the backend still holds
# it.

def wide(n_orb=8):
    """784 plain two-body terms, every key a new object."""
    return {((p, 1), (q, 1), (r, 0), (s, 0)): 0.01 * (1 + (p + 2 * q + 3 * r + 5 * s) % 7)
            for p in range(n_orb) for q in range(p) for r in range(n_orb) for s in range(r)}


REMEMBERING = {  # the operand is remembered, or the result built from it
    "gradient": lambda be, h: be.gradient(h, G, OCC),
    "rotation": lambda be, h: be.rotate_single(h, G, 0.3, max_body=None),
    "similarity": lambda be, h: be.similarity_transform(h, G, n_comm=2, max_body=2),
}


@pytest.mark.parametrize("name", sorted(REMEMBERING))
def test_dropped_operator_is_let_go_at_the_next_collection(name):
    be, call = Tomrel(), REMEMBERING[name]
    h = wide()
    key = next(iter(h))
    held = sys.getrefcount(key)
    out = call(be, h)
    assert repr(out) == repr(call(DictPath(), dict(h)))
    remembered = sys.getrefcount(key)
    gc.collect()  # what the caller still holds stays remembered
    assert sys.getrefcount(key) == remembered
    del h, out
    gc.collect()
    assert sys.getrefcount(key) == held - 1


def test_result_dropped_while_its_operand_lives():
    # Most of the rotation's terms are new; the operand alone keeps some alive.
    be, h = Tomrel(), wide()
    out = be.rotate_single(h, G, 0.3, max_body=None)
    new = [k for k in out if k not in h]
    assert len(new) > len(out) / 2
    key = new[0]
    del new
    held = sys.getrefcount(key)
    del out
    gc.collect()
    assert sys.getrefcount(key) == held - 2


def test_selection_of_the_last_result_keeps_it_remembered():
    # vesk's magnitude cut: the next operator is most of the last result, which
    # the caller then drops; its packed terms are still wanted.
    be = Tomrel()
    out = be.rotate_single(wide(), G, 0.3, max_body=None)
    part = {k: v for i, (k, v) in enumerate(out.items()) if i % 4}
    key = next(iter(part))
    held = sys.getrefcount(key)
    del out
    gc.collect()
    assert sys.getrefcount(key) == held - 1  # the result's reference, not the backend's
    assert calls(be, part) == calls(DictPath(), dict(part))


def test_dropped_operator_is_let_go_by_the_next_call_without_a_collection():
    be = Tomrel()
    h = wide()
    key = next(iter(h))
    held = sys.getrefcount(key)
    gc.disable()
    try:
        be.gradient(h, G, OCC)
        del h
        assert sys.getrefcount(key) == held
        # an operand the native path does not take: the backend checks first
        be.gradient({((0, 1), (0, 0)): np.float64(1.0)}, G, OCC)
        assert sys.getrefcount(key) == held - 1
    finally:
        gc.enable()

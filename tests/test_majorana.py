"""Majorana-monomial form: primitives, expansion, projection and conversion back.

The oracles are independent: a product of modes sorted by hand, OpenFermion's
normal ordering, and the worked values of single-spin-orbital operators."""

import copy
import random
from fractions import Fraction

import pytest

from _oracles import random_op
from tesvar.downfold import majorana as mj


def _sorted_product(modes_a, modes_b):
    """Sort a product of modes by adjacent swaps; equal neighbours square to one."""
    seq, sign = list(modes_a) + list(modes_b), 1
    for i in range(len(seq)):
        for j in range(len(seq) - 1 - i):
            if seq[j] > seq[j + 1]:
                seq[j], seq[j + 1] = seq[j + 1], seq[j]
                sign = -sign
    out = []
    for k in seq:
        if out and out[-1] == k:
            out.pop()
        else:
            out.append(k)
    return sum(1 << k for k in out), sign


def _modes(mask):
    return [k for k in range(mask.bit_length()) if mask >> k & 1]


def _same(got, want, tol=1e-14):
    """Equal keys in equal order, values within tol, every value complex."""
    assert list(got) == list(want)
    for k in want:
        assert type(got[k]) is complex
        assert abs(got[k] - want[k]) <= tol, (k, got[k], want[k])


# --------------------------------------------------------------- primitives


def test_majop_is_the_dict_type():
    assert mj.MajOp is dict


@pytest.mark.parametrize("mask, modes", [
    (0, []), (11, [0, 1, 3]), (1 << 64, [64]), ((1 << 130) | 5, [0, 2, 130]), (7.9, [0, 1, 2]),
    (Fraction(23, 2), [0, 1, 3]),  # any number, through its integer conversion
])
def test_bits(mask, modes):
    assert mj._bits(mask) == modes


@pytest.mark.parametrize("a, b, mask, sign", [
    (2, 1, 3, -1), (1, 2, 3, 1), (5, 2, 7, -1), (3, 3, 0, -1), (0, 0, 0, 1),
    (0, 1 << 200, 1 << 200, 1), ((1 << 200) | 1, 2, (1 << 200) | 3, -1),
])
def test_mono_product_table(a, b, mask, sign):
    out = mj._mono_product(a, b)
    assert out == (mask, sign) and type(out) is tuple


@pytest.mark.parametrize("width", [40, 64, 65, 128, 129, 260])
def test_mono_product_matches_sorting(width):
    rng = random.Random(width)
    for _ in range(60):
        a = rng.getrandbits(width) & rng.getrandbits(width)
        b = rng.getrandbits(width)
        assert mj._mono_product(a, b) == _sorted_product(_modes(a), _modes(b))
    assert mj._mono_product(0, b) == (b, 1)


@pytest.mark.parametrize("p, action, second", [(0, 1, -0.5j), (3, 1, -0.5j), (3, 0, 0.5j), (2.0, True, -0.5j)])
def test_gamma_for_mode(p, action, second):
    got = mj._gamma_for_mode(p, action)
    q = int(p)
    assert got == [(1 << 2 * q, 0.5), (1 << 2 * q + 1, second)]
    assert type(got[0][1]) is float and type(got[1][1]) is complex and got[1][1].real == 0


# ---------------------------------------------------------------- expansion


P = 3
PAIR = (1 << 2 * P) | (1 << 2 * P + 1)


@pytest.mark.parametrize("op, want", [
    ({}, {}),
    ({(): 2}, {0: 2 + 0j}),
    ({((P, 1),): 1}, {1 << 2 * P: 0.5, 1 << 2 * P + 1: -0.5j}),
    ({((P, 1), (P, 0)): 1}, {0: 0.5, PAIR: 0.5j}),
    ({((P, 0), (P, 1)): 1}, {0: 0.5, PAIR: -0.5j}),
    ({((P, 1), (P, 0)): 1, ((P, 0), (P, 1)): 1}, {0: 1}),
    ({((P, 0), (P, 0)): 1}, {}),
    # above the per-term cut, removed by the final one unless another term adds
    ({((0, 1), (1, 0)): 4e-12}, {}),
    ({((0, 1), (1, 0)): 4e-12, ((0, 1),): 1, ((0, 0), (1, 1)): 4e-12},
     {5: 2e-12, 10: 2e-12, 1: 0.5, 2: -0.5j}),
    ({((70, 1),): 1}, {1 << 140: 0.5, 1 << 141: -0.5j}),
])
def test_expand_table(op, want):
    _same(mj.expand_to_majorana(op), want, tol=1e-24)


def test_expand_key_order_follows_first_contribution():
    # Within a term the running product puts the new mode's first choice (mode
    # 2p) over all earlier masks first; a later term adding to a mask keeps it
    # in place.
    op = {((2, 1), (2, 0)): 2.0, ((1, 1), (0, 0)): 1.0, ((2, 0), (2, 1)): 1.0}
    got = mj.expand_to_majorana(op)
    assert list(got) == [0, 48, 5, 9, 6, 10]
    _same(got, {0: 1.5, 48: 0.5j, 5: -0.25, 9: 0.25j, 6: -0.25j, 10: -0.25})


# --------------------------------------------------------------- projection


# Spatial orbital 0 core, 1 active, 2 virtual; spin-orbitals 0 and 1 filled.
@pytest.mark.parametrize("maj, occupied, want", [
    ({}, {0, 1}, {}),
    ({0b11: 0.5j, 0: 0.5}, {0, 1}, {0: 1}),                 # filled core number operator
    ({0b11 << 8: 0.5j, 0: 0.5}, {0, 1}, {}),                # empty virtual number operator
    ({0b11: 1}, set(), {0: 1j}),                            # core missing from occupied: empty
    ({0b11 << 8: 1}, {0, 1, 4}, {0: -1j}),                  # virtual in occupied: filled
    ({0b1 | 1 << 5: 1}, {0, 1}, {}),                        # one mode of a core spin-orbital
    ({0b11 | 1 << 8 | 1 << 4: 1}, {0, 1}, {}),              # a pair and a lone virtual mode
    ({0b11 | 0b11 << 8 | 1 << 6: 2}, {0, 1}, {1 << 2: 2}),  # factors -i and +i
    ({0b1111: 3}, {0, 1}, {0: -3}),                         # two filled core pairs
    ({0b1010 << 4: 4, 0b11 << 4: 1, 0b0101 << 4: 1, 0b11 | 0b11 << 4: 1j}, {0, 1},
     {0b1010: 4, 0b11: 2, 0b0101: 1}),
])
def test_downfold_table(maj, occupied, want):
    _same(mj.downfold(maj, 1, 1, occupied), want)


def test_downfold_without_core_keeps_mode_numbers():
    assert mj.downfold({0b1011: 2}, 0, 1, set()) == {0b1011: 2}
    assert mj.downfold({1 << 300 | 3: 1}, 0, 1, set()) == {}


# --------------------------------------------------------------- conversion


@pytest.mark.parametrize("maj, n_act, want", [
    ({}, 1, {}),
    ({0: 2}, 1, {(): 2}),
    ({0: 1e-13}, 1, {}),
    ({1: 1}, 1, {}),  # a_0 + a_0^dagger changes the particle number
    ({3: 0.5j}, 1, {((0, 1), (0, 0)): 1, (): -0.5}),
    ({0: 0.5, 3: 0.5j}, 1, {((0, 1), (0, 0)): 1}),
    ({0: 7}, 0, {(): 7}),
])
def test_majorana_to_fermion_table(maj, n_act, want):
    got = mj.majorana_to_fermion(maj, n_act)
    assert got == want and all(type(c) is complex for c in got.values())


@pytest.mark.parametrize("seed, n_act, max_body", [(1, 1, 2), (2, 2, 2), (3, 2, 3), (4, 3, 4)])
def test_round_trip_is_normal_ordering(seed, n_act, max_body):
    from openfermion import FermionOperator, normal_ordered

    rng = random.Random(seed)
    op = random_op(rng, 2 * n_act, 25, 2 * max_body, conserving=True)
    back = mj.majorana_to_fermion(mj.downfold(mj.expand_to_majorana(op), 0, n_act, set()), n_act)
    ref = FermionOperator()
    ref.terms = dict(op)
    want = {t: c for t, c in normal_ordered(ref).terms.items() if abs(c) > 1e-8}
    assert set(back) == set(want)
    assert all(abs(back[t] - want[t]) < 1e-12 for t in want)


# ------------------------------------------------------------------- errors


class _Dict(dict):
    pass


class _Set(set):
    pass


@pytest.mark.parametrize("call, exc, text", [
    (lambda: mj._bits(-1), ValueError, "mask"),
    (lambda: mj._bits(-(1 << 100)), ValueError, "mask"),
    (lambda: mj._bits(None), TypeError, "mask"),
    # a text is not a number, though int() would read the digits in it
    (lambda: mj._bits("11"), TypeError, "mask"),
    (lambda: mj._bits("a"), TypeError, "mask"),
    (lambda: mj._bits(b"11"), TypeError, "mask"),
    (lambda: mj._mono_product(1, bytearray(b"2")), TypeError, "mask_b"),
    (lambda: mj._gamma_for_mode("1", 1), TypeError, "p"),
    (lambda: mj._gamma_for_mode(1, "1"), TypeError, "action"),
    (lambda: mj.downfold({"3": 1}, 0, 1, set()), TypeError, "mask"),
    (lambda: mj.downfold({}, "0", 1, set()), TypeError, "n_core"),
    (lambda: mj.downfold({}, 0, b"1", set()), TypeError, "n_act"),
    (lambda: mj.majorana_to_fermion({}, "1"), TypeError, "n_act"),
    (lambda: mj._downfold_fermion({}, "2", 1, set()), TypeError, "n_core must be a number, not str"),
    (lambda: mj._downfold_fermion({}, 0, "1", set()), TypeError, "n_act must be a number, not str"),
    (lambda: mj._mono_product(1, -2), ValueError, "mask_b"),
    (lambda: mj._mono_product([], 2), TypeError, "mask_a"),
    (lambda: mj._gamma_for_mode(1, 2), ValueError, "action"),
    (lambda: mj._gamma_for_mode(1, -1), ValueError, "action"),
    (lambda: mj._gamma_for_mode(1, 0.5), ValueError, "action"),
    (lambda: mj._gamma_for_mode(1.5, 1), ValueError, "p"),
    (lambda: mj._gamma_for_mode(-1, 1), ValueError, "non-negative"),
    (lambda: mj._gamma_for_mode(None, 1), TypeError, "p"),
    (lambda: mj.expand_to_majorana(_Dict()), TypeError, "fermion_op"),
    (lambda: mj.expand_to_majorana(None), TypeError, "fermion_op"),
    (lambda: mj.expand_to_majorana({((0, 2),): 1}), ValueError, "action"),
    (lambda: mj.expand_to_majorana({((0.5, 1),): 1}), TypeError, "index must be an integer"),
    (lambda: mj.expand_to_majorana({((-1, 1),): 1}), ValueError, "non-negative"),
    (lambda: mj.expand_to_majorana({((0, 1, 1),): 1}), ValueError, "unpack"),
    (lambda: mj.expand_to_majorana({(0,): 1}), TypeError, "unpack"),
    (lambda: mj.expand_to_majorana({((0, 1),): object()}), TypeError, None),
    (lambda: mj.expand_to_majorana({tuple((p, 1) for p in range(33)): 1}), ValueError, "32"),
    (lambda: mj.downfold({}, 0, 1, frozenset()), TypeError, "occupied"),
    (lambda: mj.downfold({}, 0, 1, [0]), TypeError, "occupied"),
    (lambda: mj.downfold({}, 0, 1, _Set()), TypeError, "occupied"),
    (lambda: mj.downfold({}, 0, 1, None), TypeError, "occupied"),
    (lambda: mj.downfold({}, None, 1, set()), TypeError, "n_core"),
    (lambda: mj.downfold(None, 0, 1, set()), AttributeError, "items"),
    (lambda: mj.downfold({-3: 1}, 0, 1, set()), ValueError, "mask"),
    (lambda: mj.majorana_to_fermion(None, 1), AttributeError, "items"),
    (lambda: mj.majorana_to_fermion({}, None), TypeError, "n_act"),
    (lambda: mj.majorana_to_fermion({-1: 1}, 1), ValueError, "mask"),
])
def test_bad_arguments(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert text in str(info.value)


@pytest.mark.parametrize("maj, n_act, mode", [
    ({1 << 4: 1}, 1, 4), ({0: 1, 1 << 9 | 1 << 5 | 1: 1}, 1, 5), ({1: 1}, 0, 0), ({2: 1}, -1, 1),
])
def test_mode_outside_the_active_space_is_a_key_error(maj, n_act, mode):
    with pytest.raises(KeyError) as info:
        mj.majorana_to_fermion(maj, n_act)
    assert info.value.args == (mode,)


def test_arguments_are_left_unchanged():
    op = {((1, 1), (0, 0)): 1.0, ((2, 1), (2, 0)): 2.0, ((5, 1), (5, 0)): 1j}
    occupied = {0, 1}
    saved = copy.deepcopy((op, occupied))
    maj = mj.expand_to_majorana(op)
    maj_saved = dict(maj)
    act = mj.downfold(maj, 0, 2, occupied)
    act_saved = dict(act)
    mj.majorana_to_fermion(act, 2)
    assert (op, occupied) == saved and maj == maj_saved and act == act_saved

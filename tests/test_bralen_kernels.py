"""The GPU backend's private array kernels run with NumPy as the array
namespace: bit counts, mode lists, segment sums, the canonical merge, the
batched Majorana product (against a monomial-by-monomial product), the
conversions in both directions and the body-rank truncations."""

from __future__ import annotations

import random
from fractions import Fraction

import numpy as np
import pytest

from _fake_cupy import fake_cupy  # noqa: F401 - fixture
from _oracles import random_op
from tesvar.backends.bralen import Bralen

U = np.uint64
W = 2**64 - 1


def u(*xs):
    return np.array(xs, dtype=U)


def cplx(*xs):
    return np.array(xs, dtype=np.complex128)


def maj(rows):
    """Majorana arrays from (set of modes, coefficient) rows."""
    lo = [sum(1 << m for m in ms if m < 64) for ms, _ in rows]
    hi = [sum(1 << (m - 64) for m in ms if m >= 64) for ms, _ in rows]
    return np.array(lo, dtype=U), np.array(hi, dtype=U), cplx(*[c for _, c in rows])


def rows_of(lo, hi, c):
    return [(frozenset(Bralen._set_bits128(int(l), int(h))), complex(v)) for l, h, v in zip(lo, hi, c)]


def mono_product(a, b):
    """gamma_a gamma_b by moving each mode of b into place, one swap at a time."""
    seq = sorted(a) + sorted(b)
    sign = 1
    for i in range(1, len(seq)):
        j = i
        while j > 0 and seq[j] < seq[j - 1]:
            seq[j], seq[j - 1] = seq[j - 1], seq[j]
            sign = -sign
            j -= 1
    return frozenset(a) ^ frozenset(b), sign


# --- bit counts, mode lists, OR-reduction ------------------------------------

@pytest.mark.parametrize("kernel, dtype", [(Bralen._popcount64, U), (Bralen._np_popcount, np.int64)])
def test_popcount(kernel, dtype):
    got = kernel(np, u(0, 1, 2**63, W, 0x5555555555555555, 0xF0))
    assert got.dtype == dtype
    assert got.tolist() == [0, 1, 1, 64, 32, 4]
    empty = kernel(np, u())
    assert empty.shape == (0,) and empty.dtype == dtype


def test_popcount_matches_python_on_random_words():
    rng = random.Random(1)
    words = [rng.getrandbits(64) for _ in range(500)]
    assert Bralen._popcount64(np, np.array(words, dtype=U)).tolist() == [bin(w).count("1") for w in words]


@pytest.mark.parametrize(
    "lo, hi, want",
    [(0, 0, []), (5, 1, [0, 2, 64]), (2**63, 2**63, [63, 127]), (W, 0, list(range(64))),
     (U(6), np.int64(1), [1, 2, 64]), (3.9, 0, [0, 1])],
)
def test_set_bits128(lo, hi, want):
    assert Bralen._set_bits128(lo, hi) == want


def test_set_bits128_refuses_non_numbers():
    with pytest.raises(TypeError):
        Bralen._set_bits128("x", 0)


@pytest.mark.parametrize("words, want", [([], 0), ([1, 2, 4, 4], 7), ([W, 0], W), ([2**63], 2**63)])
def test_or_reduce(words, want):
    got = Bralen._or_reduce(np, u(*words))
    assert isinstance(got, np.uint64) and int(got) == want


# --- segment sums and the canonical merge ---------------------------------------

@pytest.mark.parametrize(
    "boundary, want",
    [([1, 0, 1, 0, 0], [3, 12]), ([1, 1, 1, 1, 1], [1, 2, 3, 4, 5]), ([1, 0, 0, 0, 0], [15])],
)
def test_seg_sum_vals(boundary, want):
    got = Bralen._seg_sum_vals(np, cplx(1, 2, 3, 4, 5), np.array(boundary, dtype=bool))
    assert got.dtype == np.complex128 and got.tolist() == want


def test_merge_of_empty_arrays_returns_them():
    lo, hi, c = u(), u(), cplx()
    out = Bralen._merge(np, lo, hi, c)
    assert out[0] is lo and out[1] is hi and out[2] is c


def test_merge_sorts_sums_and_cuts():
    lo, hi, c = Bralen._merge(np, u(5, 1, 5, 2), u(0, 1, 0, 0), cplx(1, 2, 3, 4))
    assert lo.tolist() == [2, 5, 1] and hi.tolist() == [0, 0, 1] and c.tolist() == [4, 4, 2]
    # Unsigned order, identity first.
    lo, hi, c = Bralen._merge(np, u(0, W, 1, 0), u(1, 0, 0, 0), cplx(1, 2, 3, 4))
    assert list(zip(hi.tolist(), lo.tolist())) == [(0, 0), (0, 1), (0, W), (1, 0)]
    assert c.tolist() == [4, 3, 2, 1]


@pytest.mark.parametrize(
    "coeffs, tol, want",
    [([1, -1], 1e-12, []), ([1e-12], 1e-12, []), ([2e-12], 1e-12, [2e-12]), ([0.5], 0.5, []),
     ([0.5], Fraction(1, 4), [0.5])],
)
def test_merge_cut_is_strict(coeffs, tol, want):
    n = len(coeffs)
    lo, hi, c = Bralen._merge(np, u(*[3] * n), u(*[0] * n), cplx(*coeffs), tol)
    assert c.tolist() == want
    assert lo.dtype == U and hi.dtype == U and c.dtype == np.complex128


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), complex(0, float("-inf"))])
def test_merge_refuses_non_finite_coefficients(bad):
    # Prefix-sum segment sums would carry the bad value into every later monomial.
    with pytest.raises(ValueError, match="not finite"):
        Bralen._merge(np, u(1, 2, 3), u(0, 0, 0), cplx(bad, 1, 1))


# Parameters annotated int or float take numbers only: a text is none, though
# int() and float() would read the digits in it.
@pytest.mark.parametrize("call, name", [
    (lambda: Bralen._merge(np, u(1), u(0), cplx(1), None), "tol"),
    (lambda: Bralen._merge(np, u(1), u(0), cplx(1), "0.25"), "tol"),
    (lambda: Bralen._merge(np, u(1), u(0), cplx(1), b"0.25"), "tol"),
    (lambda: Bralen._from_maj(np, *maj([(set(), 1)]), "1"), "n_orb"),
    (lambda: Bralen._from_maj(np, *maj([(set(), 1)]), 1, bytearray(b"0.5")), "tol"),
    (lambda: Bralen._truncate_body_fermionic(OP, "2"), "max_body"),
])
def test_number_parameters_refuse_non_numbers(call, name):
    with pytest.raises(TypeError, match=name):
        call()


# --- batched product and commutator -------------------------------------------

def test_product_of_an_empty_operand():
    lo, hi, c = Bralen._maj_product(np, u(), u(), cplx(), *maj([({0}, 1)]))
    assert lo is hi and lo.shape == (0,) and lo.dtype == U and c.dtype == np.complex128
    assert [len(x) for x in Bralen._commutator_maj(np, *maj([({0}, 1)]), u(), u(), cplx())] == [0, 0, 0]


@pytest.mark.parametrize(
    "a, b, modes, sign",
    [({0, 1}, {0, 1}, set(), -1), ({0}, {0}, set(), 1), ({64}, {63}, {63, 64}, -1),
     ({63}, {64}, {63, 64}, 1), ({0}, {127}, {0, 127}, 1), ({127}, {0}, {0, 127}, -1),
     (set(), {3, 70}, {3, 70}, 1), ({3, 70}, set(), {3, 70}, 1),
     # Shared modes at the edges of the words: a mode never counts against itself.
     ({63}, {63}, set(), 1), ({63, 64}, {63}, {64}, -1), ({0, 127}, {127}, {0}, 1),
     ({127}, {0, 127}, {0}, -1), ({64}, {64, 65}, {65}, 1), ({62, 63}, {0, 63}, {0, 62}, 1)],
)
def test_product_of_two_monomials(a, b, modes, sign):
    out = rows_of(*Bralen._maj_product(np, *maj([(a, 2)]), *maj([(b, 3j)])))
    assert out == [(frozenset(modes), sign * 6j)]


def test_product_row_order_and_no_merge():
    A = maj([({0}, 1), ({1}, 2)])
    B = maj([({0}, 1), ({1}, 1), ({0}, 0)])
    out = rows_of(*Bralen._maj_product(np, *A, *B))
    assert len(out) == 6
    assert out[0] == (frozenset(), 1) and out[2] == (frozenset(), 0)  # zero row kept
    assert out[1] == (frozenset({0, 1}), 1) and out[3] == (frozenset({0, 1}), -2)  # shared monomial, two rows


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("shape", [(5, 3), (3, 5), (4, 4)])  # either loop, and the tie
def test_product_matches_monomial_products(seed, shape):
    rng = random.Random(seed)

    def rand_rows(n):
        pool = rng.sample(range(128), 12)
        return [(set(rng.sample(pool, rng.randint(0, 6))), complex(rng.uniform(-1, 1), rng.uniform(-1, 1)))
                for _ in range(n)]

    ra, rb = rand_rows(shape[0]), rand_rows(shape[1])
    got = rows_of(*Bralen._maj_product(np, *maj(ra), *maj(rb)))
    want = []
    for ma, ca in ra:
        for mb, cb in rb:
            m, s = mono_product(ma, mb)
            want.append((m, s * ca * cb))
    assert [g[0] for g in got] == [w[0] for w in want]
    for g, w in zip(got, want):
        assert g[1] == pytest.approx(w[1], abs=1e-15)


def test_commutator_maj_cases():
    out = rows_of(*Bralen._commutator_maj(np, *maj([({0}, 1)]), *maj([({1}, 1)])))
    assert out == [(frozenset({0, 1}), 2)]
    assert [len(x) for x in Bralen._commutator_maj(np, *maj([({0, 1}, 1)]), *maj([({2, 3}, 1)]))] == [0, 0, 0]


# --- fermionic terms to Majorana arrays -----------------------------------------

@pytest.mark.parametrize(
    "term, coeff, want",
    [
        ((), 0, [(set(), 0)]),  # the identity row is not merged
        ((), 1e-13, [(set(), 1e-13)]),
        (((3, 1),), 1, [({6}, 0.5), ({7}, -0.5j)]),
        (((3, 0),), 1, [({6}, 0.5), ({7}, 0.5j)]),
        (((32, 1),), 1, [({64}, 0.5), ({65}, -0.5j)]),
        (((2, 1), (2, 0)), 2, [(set(), 1), ({4, 5}, 1j)]),
        (((2, 0), (2, 1)), 2, [(set(), 1), ({4, 5}, -1j)]),
        (((2, 1), (2, 1)), 1, []),
        (((2, 1),), 2e-12, []),
        (((2, True),), 1, [({4}, 0.5), ({5}, -0.5j)]),
        (((2, 1.0),), 1, [({4}, 0.5), ({5}, -0.5j)]),
        (((63, 0),), 1, [({126}, 0.5), ({127}, 0.5j)]),
    ],
)
def test_expand_fermionic(term, coeff, want):
    got = rows_of(*Bralen._expand_fermionic(np, term, coeff))
    assert got == [(frozenset(m), c) for m, c in want]


@pytest.mark.parametrize(
    "term, exc, phrase",
    [(((0, 2),), ValueError, "action"), (((0, "1"),), ValueError, "action"),
     (((-3, 1),), ValueError, "negative"), (((64, 0),), OverflowError, "0 to 63"),
     (((5.0, 0),), TypeError, None), (((1, 1, 1),), ValueError, "unpack"), ((3,), TypeError, "unpack")],
)
def test_expand_fermionic_refuses_bad_ladders(term, exc, phrase):
    with pytest.raises(exc, match=phrase):
        Bralen._expand_fermionic(np, term, 1)


@pytest.mark.parametrize(
    "op, want",
    [
        ({}, []),
        ({((0, 1), (0, 0)): 0, (): 0.0, ((1, 1),): 0j, ((2, 1),): False}, []),
        ({(): 1e-13}, []),
        ({((0, 1), (0, 0)): 1, (): -0.5}, [({0, 1}, 0.5j)]),
    ],
)
def test_to_maj(op, want):
    lo, hi, c = Bralen._to_maj(np, op)
    assert (lo.dtype, hi.dtype, c.dtype) == (U, U, np.complex128)
    assert rows_of(lo, hi, c) == [(frozenset(m), v) for m, v in want]


def test_to_maj_sums_monomials_of_different_terms():
    lo, hi, c = Bralen._to_maj(np, {((0, 1), (0, 0)): 1, ((0, 0), (0, 1)): 1})
    assert rows_of(lo, hi, c) == [(frozenset(), 1)]


@pytest.mark.parametrize(
    "ops, want",
    [((), 1), (({},), 1), (({(): 1},), 1), (({((0, 1),): 1},), 1), (({((1, 1),): 1},), 1),
     (({((2, 1),): 1},), 2), (({((3, 1),): 1},), 2), (({((63, 1),): 1},), 32),
     (({((5, 1), (2, 0)): 1}, {((7, 0),): 1}), 4), (({((-4, 1),): 1},), 1)],
)
def test_n_orb_of(ops, want):
    got = Bralen()._n_orb_of(*ops)
    assert type(got) is int and got == want


# --- Majorana arrays back to fermionic operators ------------------------------

@pytest.mark.parametrize(
    "rows, n_orb, want",
    [
        ([], 1, {}),
        ([(set(), 2)], 1, {(): 2}),
        ([({0}, 1)], 1, {}),
        ([({0, 1}, 1)], 1, {(): 1j, ((0, 1), (0, 0)): -2j}),
        ([(set(), 0.5), ({0, 1}, 0.5j)], 1, {((0, 1), (0, 0)): 1}),
        ([({64, 65}, 1)], 17, {(): 1j, ((32, 1), (32, 0)): -2j}),
        ([({0, 1}, 1e-12)], 1, {}),
        ([({0, 2}, 1)], 1, {((0, 1), (1, 0)): 1, ((1, 1), (0, 0)): -1}),
    ],
)
def test_from_maj(rows, n_orb, want):
    got = Bralen._from_maj(np, *maj(rows), n_orb)
    assert got == want
    assert all(type(v) is complex for v in got.values())


def test_from_maj_keeps_terms_far_below_openfermion_cut():
    # A conversion through OpenFermion's += would drop these below 1e-8.
    got = Bralen._from_maj(np, *maj([({0, 1}, 1e-10), ({2, 3}, 3e-12)]), 2)
    assert got == {(): pytest.approx(1e-10j + 3e-12j), ((0, 1), (0, 0)): -2e-10j,
                   ((1, 1), (1, 0)): -6e-12j}


def test_from_maj_output_cut_is_strict():
    # Row magnitude above the cut, but each number-conserving term exactly at it.
    got = Bralen._from_maj(np, *maj([({0, 1}, 0.5e-12)]), 1, 0.25e-12)
    assert got == {(): 0.5e-12j, ((0, 1), (0, 0)): -1e-12j}
    assert Bralen._from_maj(np, *maj([({0, 1}, 0.5e-12)]), 1, 1e-12) == {}


@pytest.mark.parametrize("rows, n_orb, mode", [([({64, 65}, 1)], 16, 64), ([({4}, 1)], 1, 4)])
def test_from_maj_mode_outside_the_table(rows, n_orb, mode):
    with pytest.raises(KeyError) as info:
        Bralen._from_maj(np, *maj(rows), n_orb)
    assert info.value.args == (mode,)


@pytest.mark.parametrize("n_orb", [2**61, 2**62, 2**63 - 1])
def test_from_maj_refuses_an_orbital_count_whose_modes_overflow(n_orb):
    with pytest.raises(ValueError, match=f"n_orb = {n_orb} is too large"):
        Bralen._from_maj(np, *maj([(set(), 1)]), n_orb)


def openfermion_from_maj(lo, hi, c, n_orb, tol=1e-12):
    """Majorana rows back to ladder terms through OpenFermion: each row as its
    coefficient times the product of its modes' ladder sums, all summed and
    normal-ordered by normal_ordered; the number-conserving terms above tol,
    in the order OpenFermion lists them."""
    from openfermion import FermionOperator, normal_ordered

    gamma = {}
    for p in range(2 * n_orb):
        gamma[2 * p] = FermionOperator(((p, 1),)) + FermionOperator(((p, 0),))
        gamma[2 * p + 1] = 1j * (FermionOperator(((p, 1),)) - FermionOperator(((p, 0),)))
    fop = FermionOperator()
    for l, h, v in zip(lo, hi, c):
        if not abs(complex(v)) > tol:
            continue
        op = FermionOperator((), complex(v))
        for m in Bralen._set_bits128(int(l), int(h)):
            op = op * gamma[m]
        fop += op
    return {t: complex(v) for t, v in normal_ordered(fop).terms.items()
            if 2 * sum(a for _, a in t) == len(t) and abs(v) > tol}


def _random_ops(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        n_so = rng.randint(2, 6)
        yield (random_op(rng, n_so, rng.randint(1, 4), 4, conserving=True),
               random_op(rng, n_so, rng.randint(1, 4), 4, conserving=True))


@pytest.mark.parametrize("operation", ["commutator", "multiply", "normal_order"])
def test_conversion_back_lists_terms_in_openfermions_order(fake_cupy, operation):
    b = Bralen()
    arrays = {
        "commutator": lambda A, B: Bralen._commutator_maj(np, *A, *B),
        "multiply": lambda A, B: Bralen._merge(np, *Bralen._maj_product(np, *A, *B)),
        "normal_order": lambda A, B: A,
    }[operation]
    mismatched = []
    for a, c in _random_ops(7, 200):
        args = (a,) if operation == "normal_order" else (a, c)
        got = getattr(b, operation)(*args)
        want = openfermion_from_maj(*arrays(Bralen._to_maj(np, a), Bralen._to_maj(np, c)),
                                    b._n_orb_of(*args))
        if list(got) != list(want):
            mismatched.append((got, want))
        assert set(got) == set(want)
        assert all(abs(got[k] - want[k]) <= 1e-12 for k in got)
    assert not mismatched


def test_conversion_back_keeps_openfermions_order_through_cancellations(fake_cupy):
    b = Bralen()
    # [a0+, a0] = 2 n0 - 1: the number operator first
    assert list(b.commutator({((0, 1),): 1}, {((0, 0),): 1})) == [((0, 1), (0, 0)), ()]
    # the constant cancels on a0 a0+ and comes back last, with a1 a1+
    rows = [(set(), -1j), ({0, 1}, 1), ({2, 3}, 1)]
    want = openfermion_from_maj(*maj(rows), 1)
    assert list(want) == [((0, 1), (0, 0)), ((1, 1), (1, 0)), ()]
    assert list(Bralen._from_maj(np, *maj(rows), 1)) == list(want)
    # terms OpenFermion cancels below 1e-8 are kept, after the others
    rows = [({0, 1}, 1e-10), ({2, 3}, 1)]
    assert list(Bralen._from_maj(np, *maj(rows), 1)) == [((1, 1), (1, 0)), (), ((0, 1), (0, 0))]


class _Device:
    """An array that hands out its host copy through get(), as CuPy's do."""

    def __init__(self, a):
        self._a = a

    def get(self):
        return self._a


def test_from_maj_takes_host_copies():
    lo, hi, c = maj([({0, 1}, 1), (set(), 3)])
    assert Bralen._from_maj(np, _Device(lo), _Device(hi), _Device(c), 1) == Bralen._from_maj(np, lo, hi, c, 1)


def test_round_trip_through_the_arrays():
    from tesvar.backends.heskin import Heskin

    rng = random.Random(5)
    op = {}
    for _ in range(25):
        k = rng.randint(0, 3)
        term = tuple((rng.randrange(10), 1) for _ in range(k)) + tuple((rng.randrange(10), 0) for _ in range(k))
        op[term] = complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
    h = Heskin().normal_order(op)
    back = Bralen._from_maj(np, *Bralen._to_maj(np, h), Bralen()._n_orb_of(h))
    assert set(back) == set(h)
    for k in h:
        assert back[k] == pytest.approx(h[k], abs=1e-13)


# --- body-rank truncations --------------------------------------------------------

OP = {(): 1, ((0, 1),): 2, ((0, 1), (1, 0)): 3, ((0, 1), (1, 1), (2, 0)): 4,
      ((0, 1), (1, 1), (2, 0), (3, 0)): 5}


@pytest.mark.parametrize(
    "max_body, lengths",
    [(0, [0]), (1, [0, 1, 2]), (2, [0, 1, 2, 3, 4]), (2.5, [0, 1, 2, 3, 4]), (7, [0, 1, 2, 3, 4]),
     # a negative limit keeps nothing: every length, 0 included, exceeds twice it
     (-1, []), (-(10**30), []), (-0.5, [0]), (10**30, [0, 1, 2, 3, 4])],
)
def test_truncate_body_fermionic(max_body, lengths):
    got = Bralen._truncate_body_fermionic(OP, max_body)
    assert got is not OP
    assert [len(t) for t in got] == lengths
    assert all(got[t] is OP[t] for t in got)


def test_truncate_body_fermionic_edges():
    assert Bralen._truncate_body_fermionic(OP, None) is OP
    empty = {}
    assert Bralen._truncate_body_fermionic(empty, 1) is not empty
    with pytest.raises(TypeError):
        Bralen._truncate_body_fermionic(OP, [1])


def test_negative_max_body_is_refused_on_arrays():
    # Twice a negative limit is no unsigned 64-bit bound for the mode count.
    with pytest.raises(ValueError, match="max_body"):
        Bralen()._truncate_body_maj(np, *maj([({0}, 1)]), -1)


@pytest.mark.parametrize(
    "max_body, kept",
    [(0, [set()]), (1, [set(), {0}, {0, 1}, {0, 64}]), (2, [set(), {0}, {0, 1}, {0, 64}, {1, 2, 3}, {1, 2, 3, 127}])],
)
def test_truncate_body_maj(max_body, kept):
    rows = [(set(), 1), ({0}, 1), ({0, 1}, 1), ({0, 64}, 1), ({1, 2, 3}, 1), ({1, 2, 3, 127}, 1), ({1, 2, 3, 4, 5}, 1)]
    got = Bralen()._truncate_body_maj(np, *maj(rows), max_body)
    assert [set(m) for m, _ in rows_of(*got)] == kept


def test_truncate_body_maj_none_and_empty():
    lo, hi, c = maj([({0}, 1)])
    out = Bralen()._truncate_body_maj(np, lo, hi, c, None)
    assert out[0] is lo and out[1] is hi and out[2] is c
    assert [len(x) for x in Bralen()._truncate_body_maj(np, u(), u(), cplx(), 1)] == [0, 0, 0]


class ArrayPath(Bralen):
    """Same kernels, but a class-level replacement of the expansion: _to_maj
    then expands term by term through the array kernels."""

    @classmethod
    def _expand_fermionic(cls, xp, term, coeff):
        return Bralen._expand_fermionic.__func__(cls, xp, term, coeff)


@pytest.mark.parametrize("seed", range(4))
def test_host_expansion_gives_the_rows_of_the_array_kernels(seed):
    rng = random.Random(seed)
    op = {}
    for _ in range(30):
        # Repeated spin-orbitals and both words, so merges sum and cancel.
        ops = [(rng.choice([0, 1, 2, 31, 32, 40, 63]), rng.randint(0, 1)) for _ in range(rng.randint(0, 6))]
        op[tuple(ops)] = complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) * 10 ** rng.randint(-13, 2)
    fast = Bralen._to_maj(np, op)
    slow = ArrayPath._to_maj(np, op)
    for f, s in zip(fast, slow):
        assert f.dtype == s.dtype and f.tobytes() == s.tobytes()


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
@pytest.mark.parametrize("cls", [Bralen, ArrayPath])
@pytest.mark.parametrize("op", [{((0, 1), (0, 0)): float("nan")}, {((0, 1),): float("inf")},
                                {(): float("nan")}])
def test_both_expansion_paths_refuse_non_finite_coefficients(cls, op):
    with pytest.raises(ValueError, match="not finite"):
        cls._to_maj(np, op)

"""Reference backend: truncated BCH similarity transform and sub-stepped rotation."""

import math

import numpy as np
import pytest

import scipy.linalg as scipy_linalg

from _oracles import fock_matrix
from tesvar.backends import heskin

Heskin = heskin.Heskin
N_MODES = 4  # every model operator here lives on four modes

N0 = ((0, 1), (0, 0))
N1 = ((1, 1), (1, 0))
HOP10 = ((1, 1), (0, 0))
HOP01 = ((0, 1), (1, 0))
# Anti-Hermitian single excitation 0 -> 1 and double excitation (0,1) -> (2,3).
SINGLE = {HOP10: 1 + 0j, HOP01: -1 + 0j}
DOUBLE = {((3, 1), (2, 1), (1, 0), (0, 0)): 1 + 0j, ((0, 1), (1, 1), (2, 0), (3, 0)): -1 + 0j}


@pytest.fixture
def b():
    return Heskin()


def model_h():
    """A Hermitian number-conserving operator on four modes, mixed coefficient types."""
    return {
        (): 0.7,
        N0: -1.25,
        N1: -1,
        ((2, 1), (2, 0)): 0.5 + 0j,
        ((3, 1), (3, 0)): 0.5,
        ((1, 1), (0, 1), (1, 0), (0, 0)): 0.6,
        ((3, 1), (2, 1), (3, 0), (2, 0)): 0.45,
        ((2, 1), (0, 1), (2, 0), (0, 0)): 0.3 + 0j,
        ((2, 1), (0, 0)): 0.1,
        ((0, 1), (2, 0)): 0.1,
        ((3, 1), (2, 1), (1, 0), (0, 0)): 0.08,
        ((1, 1), (0, 1), (3, 0), (2, 0)): 0.08,
    }


def h2_terms():
    try:
        from _problems import h2
    except ImportError:
        pytest.skip("no shared test problems")
    return h2().hamiltonian.terms


def assert_close(got, want, tol):
    for t in set(got) | set(want):
        assert abs(got.get(t, 0) - want.get(t, 0)) <= tol, (t, got.get(t), want.get(t))


# ---------------------------------------------------------------------------
# The same series written plainly in Python: the native sums must reproduce
# its key order, its floating-point results and its untouched objects exactly.
# ---------------------------------------------------------------------------

def plain_similarity(b, h, g, n_comm, max_body):
    hbar, cur = dict(h), dict(h)
    for n in range(1, n_comm + 1):
        cur = b._truncate_body(b.commutator(cur, g), max_body)
        fac = 1.0 / math.factorial(n)
        for t, c in cur.items():
            hbar[t] = hbar.get(t, 0.0) + fac * c
    hbar = {t: c for t, c in hbar.items() if abs(c) > 1e-12}
    return b._truncate_body(hbar, max_body)


def plain_rotation(b, h, g, theta, max_body, substeps):
    eps = theta / substeps
    hbar = dict(h)
    for _ in range(substeps):
        cur, term = dict(hbar), 1.0
        for n in range(1, 24):
            cur = b.commutator(cur, g)
            if max_body is not None:
                cur = b._truncate_body(cur, max_body)
            if not cur:
                break
            term *= eps / n
            added = 0.0
            for t, c in cur.items():
                hbar[t] = hbar.get(t, 0.0) + term * c
                added += abs(term * c)
            if added < 1e-14:
                break
        hbar = {t: c for t, c in hbar.items() if abs(c) > 1e-13}
    return b._truncate_body(hbar, max_body)


def assert_identical(got, want, h):
    assert list(got) == list(want)
    for t in want:
        assert type(got[t]) is type(want[t]) and repr(got[t]) == repr(want[t]), t
        if want[t] is h.get(t):
            assert got[t] is h[t], t


@pytest.mark.parametrize(
    "gen, n_comm, max_body",
    [(SINGLE, 4, None), (DOUBLE, 3, 1), (DOUBLE, 2, None), ({HOP10: 0.2}, 5, 2)],
)
def test_similarity_bit_for_bit(b, gen, n_comm, max_body):
    h = model_h()
    got = b.similarity_transform(h, gen, n_comm=n_comm, max_body=max_body)
    assert_identical(got, plain_similarity(b, h, gen, n_comm, max_body), h)


@pytest.mark.parametrize(
    "gen, theta, max_body, substeps",
    [(SINGLE, 0.7, None, 3), (DOUBLE, -0.4, None, 2), (DOUBLE, 0.3, 1, 2), (SINGLE, 0.0, None, 1)],
)
def test_rotation_bit_for_bit(b, gen, theta, max_body, substeps):
    h = model_h()
    got = b.rotate_single(h, gen, theta, max_body=max_body, substeps=substeps)
    assert_identical(got, plain_rotation(b, h, gen, theta, max_body, substeps), h)


# ---------------------------------------------------------------------------
# Against the exact transform of brute-force matrices
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("gen", [SINGLE, DOUBLE])
def test_rotation_is_exact_unitary_conjugation(b, gen):
    h, theta = model_h(), 1.1
    U = scipy_linalg.expm(theta * fock_matrix(gen, N_MODES))
    want = U.conj().T @ fock_matrix(h, N_MODES) @ U
    got = b.rotate_single(h, gen, theta, max_body=None)
    np.testing.assert_allclose(fock_matrix(got, N_MODES), want, atol=1e-11)


@pytest.mark.parametrize("gen", [SINGLE, DOUBLE])
def test_similarity_converges_to_conjugation(b, gen):
    h, theta = model_h(), 0.25
    scaled = {t: theta * c for t, c in gen.items()}
    G = fock_matrix(scaled, N_MODES)
    want = scipy_linalg.expm(-G) @ fock_matrix(h, N_MODES) @ scipy_linalg.expm(G)
    got = b.similarity_transform(h, scaled, n_comm=12, max_body=None)
    np.testing.assert_allclose(fock_matrix(got, N_MODES), want, atol=1e-11)
    # And it agrees term by term with the sub-stepped rotation.
    assert_close(got, b.rotate_single(h, gen, theta, max_body=None), 1e-11)


def test_rotation_there_and_back(b):
    h = h2_terms()
    there = b.rotate_single(h, DOUBLE, 0.4, max_body=None)
    back = b.rotate_single(there, DOUBLE, -0.4, max_body=None)
    want = {t: c for t, c in h.items() if abs(c) > 1e-13}
    assert_close(back, want, 1e-12)
    assert max(abs(there.get(t, 0) - h.get(t, 0)) for t in set(there) | set(h)) > 1e-3


# ---------------------------------------------------------------------------
# Worked cases
# ---------------------------------------------------------------------------

def test_number_operator_first_order(b):
    got = b.similarity_transform({N0: 1}, {HOP10: 1}, n_comm=1, max_body=None)
    assert got == {N0: 1, HOP10: -1}


def test_rotation_moves_occupation(b):
    got = b.rotate_single({N0: 1}, SINGLE, math.pi / 2, max_body=None)
    assert abs(got[N1] - 1) < 1e-12
    assert all(abs(c) < 1e-12 for t, c in got.items() if t != N1)


LONG = ((2, 1), (1, 1), (0, 1), (2, 0), (1, 0), (0, 0))


@pytest.mark.parametrize("gen", [{}, SINGLE])
@pytest.mark.parametrize("n_comm", [0, -3])
def test_similarity_without_orders_is_cut_copy(b, gen, n_comm):
    h = {N0: 1, N1: 1e-12, LONG: 2j}
    got = b.similarity_transform(h, gen, n_comm=n_comm, max_body=None)
    assert got == {N0: 1, LONG: 2j} and got is not h
    assert b.similarity_transform(h, gen, n_comm=n_comm, max_body=1) == {N0: 1}


def test_similarity_with_empty_generator_still_forms_every_order(b):
    calls = []

    class Counting(Heskin):
        def commutator(self, a, c):
            calls.append(len(a))
            return super().commutator(a, c)

    h = {N0: 1, N1: 1e-12, LONG: 2j}
    got = Counting().similarity_transform(h, {}, n_comm=4, max_body=2)
    assert got == {N0: 1} and len(calls) == 4


def test_similarity_max_body_bounds_every_term(b):
    got = b.similarity_transform({LONG: 1, N0: 1}, DOUBLE, n_comm=3, max_body=1)
    assert got and all(len(t) <= 2 for t in got)


@pytest.mark.parametrize("h", [model_h(), {}])
@pytest.mark.parametrize("gen, theta", [({}, 0.9), (SINGLE, 0.0)])
def test_rotation_that_changes_nothing(b, h, gen, theta):
    h = dict(h)
    h[N1 + N0] = 1e-13  # dropped by the sub-step cut
    calls = []

    class Counting(Heskin):
        def commutator(self, a, c):
            calls.append(1)
            return super().commutator(a, c)

    got = Counting().rotate_single(h, gen, theta, max_body=None, substeps=4)
    want = {t: c for t, c in h.items() if abs(c) > 1e-13}
    assert list(got) == list(want) and got == want
    assert len(calls) == 4  # one commutator per sub-step


def test_rotation_max_body_truncates_commutators_and_result(b):
    h = dict(model_h())
    h[LONG] = 0.2
    got = b.rotate_single(h, DOUBLE, 0.3, max_body=1, substeps=2)
    assert all(len(t) <= 2 for t in got)
    # None leaves the steps as written, and four-operator terms appear.
    full = b.rotate_single(h, DOUBLE, 0.3, max_body=None, substeps=2)
    assert any(len(t) == 6 for t in full)


def test_substeps_is_taken_as_integer(b):
    h = model_h()
    assert b.rotate_single(h, SINGLE, 0.5, max_body=2.9, substeps=4.7) == \
        b.rotate_single(h, SINGLE, 0.5, max_body=2, substeps=4)


def test_arguments_are_left_unchanged(b):
    h, g = model_h(), dict(DOUBLE)
    before_h, before_g = dict(h), dict(g)
    b.similarity_transform(h, g, n_comm=2, max_body=None)
    b.rotate_single(h, g, 0.2, max_body=None, substeps=2)
    assert h == before_h and g == before_g
    assert all(h[t] is before_h[t] for t in h)


# ---------------------------------------------------------------------------
# Failures
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda b: b.similarity_transform({}, {}, max_body=None), TypeError,
         "similarity_transform() needs keyword-only argument n_comm"),
        (lambda b: b.similarity_transform({}, {}, n_comm=1), TypeError,
         "similarity_transform() needs keyword-only argument max_body"),
        (lambda b: b.rotate_single({}, {}, 0.1), TypeError,
         "rotate_single() needs keyword-only argument max_body"),
        (lambda b: b.similarity_transform({}, {}, 1, None), TypeError, None),
        (lambda b: b.rotate_single({}, {}, 0.1, None), TypeError, None),
        (lambda b: b.rotate_single({}, {}, 0.1, max_body=None, steps=2), TypeError, None),
        (lambda b: b.similarity_transform({}, {}, n_comm="2", max_body=None), TypeError,
         "Argument 'n_comm' has incorrect type (expected int, got str)"),
        (lambda b: b.similarity_transform({}, {}, n_comm=1, max_body=[1]), TypeError,
         "Argument 'max_body' has incorrect type (expected int, got list)"),
        (lambda b: b.rotate_single({}, {}, 0.1, max_body=None, substeps=None), TypeError,
         "Argument 'substeps' has incorrect type (expected int, got NoneType)"),
        (lambda b: b.rotate_single({}, {}, 0.1, max_body="1"), TypeError,
         "Argument 'max_body' has incorrect type (expected int, got str)"),
        (lambda b: b.rotate_single({}, {}, object(), max_body=None), TypeError, None),
        # A zero count fails in the division, a negative one is refused rather
        # than returning an unrotated copy.
        (lambda b: b.rotate_single({N0: 1}, SINGLE, 0.1, max_body=None, substeps=0),
         ZeroDivisionError, None),
        (lambda b: b.rotate_single({N0: 1}, SINGLE, 0.1, max_body=None, substeps=-2),
         ValueError, "substeps must be at least 1"),
        # 1/171! is not a float; nothing is computed first.
        (lambda b: b.similarity_transform(None, {}, n_comm=171, max_body=None),
         OverflowError, "int too large to convert to float"),
        (lambda b: b.similarity_transform({}, {}, n_comm=10**40, max_body=None),
         OverflowError, None),
    ],
)
def test_argument_errors(b, call, exc, message):
    with pytest.raises(exc) as info:
        call(b)
    if message is not None:
        assert message in str(info.value)


def test_highest_representable_order_runs(b):
    got = b.similarity_transform({N0: 1}, {}, n_comm=170, max_body=None)
    assert got == {N0: 1}

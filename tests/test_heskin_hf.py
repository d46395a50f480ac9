"""Reference backend: Hartree-Fock value, gradient and optimal rotation angle."""

import math

import numpy as np
import pytest

import scipy.linalg as scipy_linalg

from _oracles import (TOL, Dense, TwoLevel, anti_hermitian, determinant, double, fock_matrix,
                      lowest_eigenvalue, sector)
from _problems import h2
from tesvar.backends import heskin
from test_heskin_transforms import DOUBLE, SINGLE, model_h

Heskin = heskin.Heskin


@pytest.fixture
def b():
    return Heskin()


def determinant_energy(h, gen, theta, occupied, n=4):
    """<HF| e^(-theta A) H e^(theta A) |HF> from dense matrices."""
    psi = scipy_linalg.expm(theta * fock_matrix(gen, n)) @ Dense(n).vector(occupied)
    return float(np.vdot(psi, fock_matrix(h, n) @ psi).real)


# ---------------------------------------------------------------------------
# Hartree-Fock value
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "h, occupied, value",
    [
        ({}, {0, 1}, 0),
        ({(): 2.5}, set(), 2.5),
        ({(): 2.5}, {0, 1}, 2.5),
        ({((3, 1), (1, 1), (3, 0), (1, 0)): 1}, {1, 3}, 1),
        ({((1, 1), (3, 1), (3, 0), (1, 0)): 1}, {1, 3}, -1),
        ({((2, 0), (2, 1)): 1}, {2}, 0),
        ({((2, 0), (2, 1)): 1}, {0}, 1),
        ({((5, 1), (2, 1), (5, 0), (2, 0)): 1, ((2, 1), (1, 0)): 1}, {0, 1, 2, 3}, 0),
        ({((1, 1), (1, 0)): 0.5j, ((0, 1), (0, 0)): 2}, [0, 1, 1], 2 + 0.5j),
        ({((1, 1), (1, 0)): 0.5j, ((0, 1), (0, 0)): 2}, iter([0]), 2),
        ({(): 1e-12, ((0, 1), (0, 0)): 3}, {0}, 3),
        # OpenFermion's accumulation already drops coefficients below 1e-8.
        ({(): 1.5e-12}, set(), 0),
    ],
)
def test_hf_expectation(b, h, occupied, value):
    got = b.hf_expectation(h, occupied)
    assert type(got) is complex
    assert got == value


@pytest.mark.parametrize("k", range(8))
def test_sign_table_against_determinant(b, k):
    # A canonical diagonal k-body term counts with + in the Hartree-Fock value,
    # but is worth (-1)^(k(k-1)/2) on the determinant.
    n, c = 8, 0.7
    occupied = set(range(n))
    cre = list(range(k - 1, -1, -1))
    term = tuple((p, 1) for p in cre) + tuple((p, 0) for p in cre)
    h = {term: c}
    det = fock_matrix(h, basis=[determinant(occupied)])[0, 0]
    sign = [1, 1, -1, -1, 1, 1, -1, -1][k]
    assert sign == (-1) ** (k * (k - 1) // 2)
    assert b.hf_expectation(h, occupied) == c
    assert det == pytest.approx(sign * c)


def test_two_body_hamiltonian_value_flips_two_body_part(b):
    # constant + one-body - two-body of the determinant energy.
    h = model_h()
    occ = {0, 1}
    one = {t: c for t, c in h.items() if len(t) <= 2}
    two = {t: c for t, c in h.items() if len(t) == 4}
    e_one = determinant_energy(one, {}, 0.0, occ)
    e_two = determinant_energy(two, {}, 0.0, occ)
    assert b.hf_expectation(h, occ) == pytest.approx(e_one - e_two, abs=1e-14)


@pytest.mark.parametrize(
    "term, occ, expected",
    [
        ((), set(), True),
        (((1, 1), (1, 0)), {1}, True),
        (((1, 1), (1, 0)), {0}, False),
        (((1, 1), (1, 0), (1, 1), (1, 0)), {1}, True),
        (((3, 1), (1, 1), (1, 0), (3, 0)), {1, 3}, True),
        (((2, 1), (1, 0)), {1, 2}, False),
        (((1, 1), (1, 1), (1, 0)), {1}, False),
        (((1, 1), (1, 0), (4, 7)), {1}, True),
        # Compared as the interpreter compares: 1.0 == 1, True == 1.
        (((1.0, 1), (1, 0)), {1}, True),
        (((1, True), (1, False)), {1}, True),
        (((2**70, 1), (2**70, 0)), {2**70}, True),
    ],
)
def test_diagonal_on(term, occ, expected):
    assert heskin._diagonal_on(term, occ) is expected


class _SetChild(set):
    pass


@pytest.mark.parametrize(
    "term, occ, name",
    [
        ([(1, 1), (1, 0)], {1}, "term"),
        (((1, 1), (1, 0)), frozenset({1}), "occ"),
        (((1, 1), (1, 0)), _SetChild({1}), "occ"),
        (None, {1}, "term"),
        (((1, 1), (1, 0)), None, "occ"),
    ],
)
def test_diagonal_on_requires_exact_types(term, occ, name):
    with pytest.raises(TypeError, match=name):
        heskin._diagonal_on(term, occ)


def test_hf_expectation_errors(b):
    with pytest.raises(TypeError):
        b.hf_expectation({(): 1}, 5)
    with pytest.raises(AttributeError):
        b.hf_expectation(None, {0})


# ---------------------------------------------------------------------------
# Gradient
# ---------------------------------------------------------------------------

def test_gradient_of_empty_operator(b):
    got = b.gradient({}, DOUBLE, {0, 1})
    assert type(got) is float and got == 0.0


@pytest.mark.parametrize("source", ["model", "h2"])
def test_gradient_is_minus_determinant_derivative_for_doubles(b, source):
    h = model_h() if source == "model" else h2().hamiltonian.terms
    occ, d = {0, 1}, 1e-4
    fd = (determinant_energy(h, DOUBLE, d, occ) - determinant_energy(h, DOUBLE, -d, occ)) / (2 * d)
    assert abs(fd) > 1e-2
    assert b.gradient(h, DOUBLE, occ) == pytest.approx(-fd, abs=1e-7)


@pytest.mark.parametrize("gen", [SINGLE, DOUBLE])
def test_gradient_is_derivative_of_rotated_value(b, gen):
    # Valid for any generator: the derivative of the Hartree-Fock value of the
    # rotated operator at zero angle.
    h, occ, d = model_h(), {0, 1}, 1e-4
    plus = b.hf_expectation(b.rotate_single(h, gen, d, max_body=None, substeps=1), occ).real
    minus = b.hf_expectation(b.rotate_single(h, gen, -d, max_body=None, substeps=1), occ).real
    assert b.gradient(h, gen, occ) == pytest.approx((plus - minus) / (2 * d), abs=1e-7)


def test_gradient_goes_through_the_instance():
    class Shifted(Heskin):
        def hf_expectation(self, h, occupied):
            return super().hf_expectation(h, occupied) + 10

    assert Shifted().gradient({}, DOUBLE, {0}) == 10.0


# ---------------------------------------------------------------------------
# Optimal angle
# ---------------------------------------------------------------------------

def test_h2_two_level_minimum(b):
    p = h2()
    h, occ = p.hamiltonian.terms, p.occupied
    assert DOUBLE == anti_hermitian([(double(0, 1, 2, 3), 1)])
    two = TwoLevel.of(h, double(0, 1, 2, 3), occ)
    theta = b.optimal_theta(h, DOUBLE, occ, p.n_orb)
    assert type(theta) is float
    assert theta == pytest.approx(two.theta_min, abs=TOL.angle)
    # The two-level minimum is the exact two-electron ground state of H2.
    fci = lowest_eigenvalue(fock_matrix(h, 4, sector(4, 2)))
    assert two.lowest == pytest.approx(fci, abs=TOL.energy)
    assert determinant_energy(h, DOUBLE, theta, occ) == pytest.approx(fci, abs=TOL.energy)
    assert fci < p.e_ref - 1e-3


def test_flat_curve_ends_near_minus_nine_pi_over_twenty(b):
    theta = b.optimal_theta(model_h(), {}, {0, 1}, 2)
    assert theta < -9 * math.pi / 20
    assert theta == pytest.approx(-9 * math.pi / 20, abs=1e-7)


def test_tied_grid_ends_bracket_the_first(b):
    # E = cos^2 t: the minima at -pi/2 and pi/2 tie on the grid; the bracket
    # around -pi/2 reaches past the grid end.
    theta = b.optimal_theta({((0, 1), (0, 0)): 1}, SINGLE, {0}, 1)
    assert theta == pytest.approx(-math.pi / 2, abs=TOL.angle)


def test_occupied_order_and_n_orb_conversion(b):
    h = model_h()
    first = b.optimal_theta(h, DOUBLE, [0, 1], 2)
    assert b.optimal_theta(h, DOUBLE, [1, 0], 2.9) == first
    assert b.optimal_theta(h=h, generator=DOUBLE, occupied={0, 1}, n_orb=2) == first
    assert b.optimal_theta(h, DOUBLE, iter([np.int64(0), True]), np.int32(2)) == first
    # n_orb only bounds the indices: no state vector grows with it.
    assert b.optimal_theta(h, DOUBLE, (0, 1), 40) == first


@pytest.mark.parametrize(
    "h, generator, occupied, n_orb, exc, match",
    [
        (None, DOUBLE, {0}, "two", TypeError, "n_orb"),
        (None, DOUBLE, {0}, "2", TypeError, "n_orb"),  # a text is not a number
        (None, DOUBLE, {0}, b"2", TypeError, "n_orb"),
        (None, DOUBLE, {0}, None, TypeError, "n_orb"),
        (None, DOUBLE, {0}, -1, ValueError, "n_orb"),
        (None, DOUBLE, {4}, 2, ValueError, "occupied: spin-orbital 4 is outside 0..3"),
        (None, DOUBLE, {-1}, 2, ValueError, "occupied: spin-orbital -1"),
        (None, DOUBLE, [0, 1, 1], 2, ValueError, "repeated"),
        (None, DOUBLE, 3, 2, TypeError, None),
        (None, DOUBLE, [0.0], 2, TypeError, None),
        ({((5, 1), (5, 0)): 1}, {}, {0}, 2, ValueError, "h: spin-orbital 5"),
        ({}, {((0, 1), (4, 0)): 1}, {0}, 2, ValueError, "generator: spin-orbital 4"),
        ({((0, 2),): 1}, {}, {0}, 2, ValueError, "action must be 0 or 1"),
        ({((0, 1, 1),): 1}, {}, {0}, 2, ValueError, "does not unpack"),
        ({((0.0, 1),): 1}, {}, {0}, 2, TypeError, None),
        ({((0, 1),): "x"}, {}, {0}, 2, ValueError, None),
        # Inside 2*n_orb but wider than a determinant the engine holds.
        ({((70, 1), (70, 0)): 1}, {}, {0}, 40, ValueError, "70"),
    ],
)
def test_optimal_theta_errors(b, h, generator, occupied, n_orb, exc, match):
    with pytest.raises(exc, match=match):
        b.optimal_theta(model_h() if h is None else h, generator, occupied, n_orb)


class _DictChild(dict):
    pass


@pytest.mark.parametrize("seed", range(4))
def test_canonical_operators_give_the_library_normal_form_sum(b, seed):
    # Canonical input skips nothing the library's normal ordering would do:
    # compare with the value taken through normal_ordered itself, bit for bit.
    from openfermion import normal_ordered

    rng = np.random.default_rng(seed)
    tricky = [5e-9, -9.99e-9j, 1e-8, 2e-8, 1e-12, 1.5e-12, -0.0, 3, -2.5, 1e300, float("nan")]
    occ = {0, 1, 2, 4}
    h = {}
    for _ in range(40):
        k = int(rng.integers(0, 4))
        cre = sorted(rng.choice(6, size=k, replace=False).tolist(), reverse=True)
        ann = cre if rng.random() < 0.6 else sorted(
            rng.choice(6, size=k, replace=False).tolist(), reverse=True)
        term = tuple((p, 1) for p in cre) + tuple((p, 0) for p in ann)
        h[term] = tricky[int(rng.integers(len(tricky)))] if rng.random() < 0.5 else \
            complex(rng.normal(), rng.normal())
    form = heskin._from_of(normal_ordered(heskin._to_of(h)))
    want = 0j
    for t, c in form.items():
        if heskin._diagonal_on(t, occ):
            want += c
    got = b.hf_expectation(h, occ)
    assert repr(got) == repr(want)
    assert repr(b.hf_expectation(_DictChild(h), occ)) == repr(want)

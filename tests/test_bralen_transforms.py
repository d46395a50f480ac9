"""The GPU backend's transforms and determinant scalars, run on the CPU: the
private kernels with NumPy as the array namespace, the public operations
through the NumPy-backed stand-in for CuPy. Cross-checked against the
reference backend, against long BCH series and against dense state vectors."""

from __future__ import annotations

import math

import numpy as np
import pytest

from _fake_cupy import fake_cupy  # noqa: F401 - fixture
from _oracles import AngleScan, Dense, adjoint_term, double_generator
from tesvar.backends.bralen import Bralen
from tesvar.backends.heskin import Heskin

REF = Heskin()


# ---- operators -------------------------------------------------------------------


def single(a, i):
    tau = ((a, 1), (i, 0))
    return {tau: 1.0, adjoint_term(tau): -1.0}


def scaled(op, w):
    return {t: w * c for t, c in op.items()}


def hermitian(pairs):
    """sum of c*t + conj(c)*t^dagger over (term, c); diagonal terms once with Re c."""
    out = {}
    for t, c in pairs:
        if adjoint_term(t) == t:
            out[t] = out.get(t, 0) + c.real
        else:
            out[t] = out.get(t, 0) + c
            out[adjoint_term(t)] = out.get(adjoint_term(t), 0) + np.conj(c)
    return out


def random_hamiltonian(n_so, seed, three_body=True):
    """A Hermitian number-conserving operator with one-, two- and (optionally)
    three-body terms, some of them not in normal order."""
    rng = np.random.default_rng(seed)
    pairs = [((), complex(rng.normal()))]
    for _ in range(6):
        p, q = rng.integers(0, n_so, 2)
        pairs.append((((int(p), 1), (int(q), 0)), complex(rng.normal(), rng.normal())))
    for _ in range(8):
        p, q, r, s = (int(x) for x in rng.choice(n_so, 4, replace=False))
        pairs.append((((p, 1), (q, 1), (r, 0), (s, 0)), complex(rng.normal(), rng.normal())))
    pairs.append((((1, 0), (3, 1)), 0.4 + 0.1j))  # not normal-ordered
    if three_body:
        pairs.append((((2, 1), (1, 1), (0, 1), (2, 0), (1, 0), (0, 0)), 0.7 + 0j))
        pairs.append((((4, 1), (1, 1), (0, 1), (3, 0), (2, 0), (0, 0)), 0.3 - 0.2j))
    return hermitian(pairs)


def close(a, b, tol):
    keys = set(a) | set(b)
    return max((abs(a.get(k, 0) - b.get(k, 0)) for k in keys), default=0.0) <= tol


# ---- dense reference ---------------------------------------------------------------


def dense_energy(h, gen, thetas, occupied, n_so):
    """<HF| e^(-theta A) H e^(theta A) |HF> from state vectors, for each angle."""
    space = Dense(n_so)
    scan = AngleScan(space.matrix(h), space.matrix(gen), space.vector(occupied))
    if np.ndim(thetas):
        return np.array([scan.energy(t) for t in thetas])
    return scan.energy(thetas)


# ---- Majorana monomials as NumPy arrays ----------------------------------------------


def monomials_on(modes):
    """Every non-empty monomial over the given modes (0 to 127), coefficient 1."""
    masks = [sum(1 << m for k, m in enumerate(modes) if s >> k & 1)
             for s in range(1, 1 << len(modes))]
    lo = np.array([m & (2**64 - 1) for m in masks], np.uint64)
    hi = np.array([m >> 64 for m in masks], np.uint64)
    return lo, hi, np.ones(len(lo), complex)


GENERATORS = {
    "double": double_generator(0, 1, 7, 6),
    "double, mixed spins": double_generator(1, 2, 7, 4),
    "single": single(4, 0),
    "single across the word boundary": single(33, 1),
}


@pytest.mark.parametrize("name", sorted(GENERATORS))
def test_every_monomial_on_the_generator_modes_has_class_one_or_four(name):
    gen = GENERATORS[name]
    lA, hA, cA = Bralen._to_maj(np, gen)
    modes = sorted({2 * p + k for t in gen for p, _ in t for k in (0, 1)} | {2, 3})
    lH, hH, cH = monomials_on(modes)
    tcm, lcm, hcm, ccm, alpha, _ = Bralen._alpha_per_monomial(np, lH, hH, cH, lA, hA, cA)
    assert set(alpha.tolist()) <= {1, 4}
    # ad^3 h = -alpha ad h, tag by tag: the identity the closed form rests on.
    t2, l2, h2, c2 = Bralen._commutator_tagged(np, lcm, hcm, ccm, tcm, lA, hA, cA)
    t3, l3, h3, c3 = Bralen._commutator_tagged(np, l2, h2, c2, t2, lA, hA, cA)
    lhs = {(t, l, h): c for t, l, h, c in zip(t3.tolist(), l3.tolist(), h3.tolist(), c3)}
    rhs = {(t, l, h): -alpha[t] * c for t, l, h, c in zip(tcm.tolist(), lcm.tolist(),
                                                             hcm.tolist(), ccm)}
    assert close(lhs, rhs, 1e-12)
    if name.startswith("double"):
        assert {1, 4} <= set(alpha.tolist())


def test_commutator_tagged_keeps_parents_apart():
    # gamma_0 under tag 0, gamma_0 and gamma_0 gamma_2 under tag 1, A = gamma_1.
    u = np.uint64
    lh = np.array([0b1, 0b1, 0b101], u)
    th = np.array([0, 1, 1], np.int64)
    ch = np.array([1.0, 2.0, 3.0], complex)
    lA = np.array([0b10], u)
    t, lo, hi, c = Bralen._commutator_tagged(np, lh, np.zeros(3, u), ch, th, lA,
                                             np.zeros(1, u), np.ones(1, complex))
    got = {(int(a), int(b)): complex(x) for a, b, x in zip(t, lo, c)}
    # [g0, g1] = 2 g0 g1 under each tag, never summed across tags; g0 g2
    # commutes with g1 and leaves nothing under its tag
    assert got == {(0, 0b11): 2.0, (1, 0b11): 4.0}
    assert t.dtype == np.int64 and lo.dtype == np.uint64 and c.dtype == np.complex128
    empty = Bralen._commutator_tagged(np, lh[:0], lh[:0], ch[:0], th[:0], lA, lA, ch[:1])
    assert [len(x) for x in empty] == [0, 0, 0, 0]


def test_alpha_of_a_monomial_commuting_with_the_generator_is_one():
    lA, hA, cA = Bralen._to_maj(np, double_generator(0, 1, 7, 6))
    # gamma_0..gamma_3 = -(1 - 2 n_0)(1 - 2 n_1) shares modes with the double
    # (which moves both electrons) and commutes with it
    lH = np.array([0b1111, 0b1], np.uint64)
    tcm, _, _, _, alpha, merge = Bralen._alpha_per_monomial(
        np, lH, np.zeros(2, np.uint64), np.ones(2, complex), lA, hA, cA)
    assert alpha.tolist()[0] == 1 and 0 not in tcm.tolist()
    assert callable(merge)
    none = Bralen._alpha_per_monomial(np, lH, lH, lH.astype(complex), lA[:0], hA[:0], cA[:0])
    assert none[4].tolist() == [1, 1]


# ---- closed-form rotation --------------------------------------------------------


H_SO = 8


@pytest.fixture(scope="module")
def h8():
    return random_hamiltonian(H_SO, seed=3)


@pytest.mark.parametrize("gen_name", ["double", "single"])
@pytest.mark.parametrize("theta", [0.3, -1.2, 2.5, math.pi])
def test_rotation_equals_the_long_series(fake_cupy, h8, gen_name, theta):
    gen = {"double": double_generator(1, 0, 4, 5), "single": single(6, 2)}[gen_name]
    b = Bralen()
    rot = b.rotate_single(h8, gen, theta, max_body=None)
    series = b.similarity_transform(h8, scaled(gen, theta), n_comm=40, max_body=None)
    assert close(rot, series, 1e-10)


@pytest.mark.parametrize("max_body", [None, -1])  # a negative cap keeps nothing on both
@pytest.mark.parametrize("gen", [double_generator(1, 0, 4, 5), single(6, 2)], ids=["double", "single"])
def test_rotation_agrees_with_the_reference_sub_stepped_rotation(fake_cupy, gen, max_body):
    # a small h: the reference rotation runs 16 sub-steps on OpenFermion
    h = hermitian([((), 0.5 + 0j), (((0, 1), (0, 0)), -1.0 + 0j), (((5, 1), (1, 0)), 0.3 - 0.2j),
                   (((4, 1), (5, 1), (1, 0), (0, 0)), 0.25 + 0.1j),
                   (((6, 1), (1, 1), (2, 0), (1, 0)), -0.4 + 0j)])
    ours = Bralen().rotate_single(h, gen, 0.8, max_body=max_body)
    theirs = REF.normal_order(REF.rotate_single(h, gen, 0.8, max_body=max_body))
    assert close(ours, theirs, 1e-9)


def test_rotations_compose_and_undo(fake_cupy, h8):
    b = Bralen()
    gen = double_generator(2, 1, 6, 7)
    both = b.rotate_single(b.rotate_single(h8, gen, 0.4, max_body=None), gen, -1.1,
                           max_body=None)
    assert close(both, b.rotate_single(h8, gen, -0.7, max_body=None), 1e-10)
    back = b.rotate_single(b.rotate_single(h8, gen, 1.3, max_body=None), gen, -1.3,
                           max_body=None)
    assert close(back, b.normal_order(h8), 1e-10)


@pytest.mark.parametrize("theta", [0.0, 0.45, -2.0])
def test_rotated_energy_matches_the_dense_state_vector(fake_cupy, h8, theta):
    b = Bralen()
    gen = double_generator(1, 0, 4, 5)
    occ = {0, 1, 2, 3}
    e = b.hf_expectation(b.rotate_single(h8, gen, theta, max_body=None), occ)
    assert e.real == pytest.approx(dense_energy(h8, gen, theta, occ, H_SO).real, abs=1e-10)


def test_rotation_shortcuts_and_truncation(fake_cupy, h8):
    b = Bralen()
    gen = double_generator(1, 0, 4, 5)
    converted = b.normal_order(h8)
    # empty generator or empty h: h converted, untruncated even with a cap
    assert close(b.rotate_single(h8, {}, 0.5, max_body=1), converted, 1e-14)
    assert b.rotate_single({}, gen, 0.5, max_body=1) == {}
    # a generator far from every term leaves h as it is, then the cap applies
    far = {((1, 1), (0, 0)): 1.0}
    got = b.rotate_single(far, double_generator(3, 2, 6, 7), 0.9, max_body=None)
    assert close(got, {((1, 1), (0, 0)): 1.0}, 1e-15)
    capped = b.rotate_single(h8, gen, 0.5, max_body=2)
    full = b.rotate_single(h8, gen, 0.5, max_body=None)
    assert capped == {t: c for t, c in full.items() if len(t) <= 4}
    assert any(len(t) == 6 for t in full)
    # theta 0 is h converted; an integer angle is a float angle
    assert close(b.rotate_single(h8, gen, 0, max_body=None), converted, 1e-14)
    assert b.rotate_single(h8, gen, 1, max_body=None) == b.rotate_single(h8, gen, 1.0,
                                                                         max_body=None)


def test_rotation_signature(fake_cupy):
    b = Bralen()
    h = {((0, 1), (0, 0)): 1.0}
    with pytest.raises(TypeError):
        b.rotate_single(h, single(1, 0), 0.1)
    with pytest.raises(TypeError):
        b.rotate_single(h, single(1, 0), 0.1, None)
    with pytest.raises(TypeError):
        b.rotate_single(h, single(1, 0), 0.1, max_body=None, substeps=4)
    with pytest.raises(TypeError):
        b.rotate_single(h, single(1, 0), None, max_body=None)
    with pytest.raises(TypeError, match="theta"):  # a text is not a number
        b.rotate_single(h, single(1, 0), "0.1", max_body=None)
    assert "ValueError" in Bralen.rotate_single.__doc__
    assert "ValueError" in Bralen.optimal_theta.__doc__


def pair(tau, c=1.0):
    """c tau - conj(c) tau^dagger."""
    return {tau: c, adjoint_term(tau): -np.conj(c)}


# Anti-Hermitian with A^3 = -A, yet neither a plain single nor a plain double.
CLOSED_FORM_GENERATORS = {
    "double sharing an index": pair(((4, 1), (2, 1), (2, 0), (0, 0))),
    "double sharing an orbital": double_generator(4, 0, 4, 5),
    "i times a number operator": {((3, 1), (3, 0)): 1j},
    "i times a pair occupation": {((3, 1), (1, 1), (3, 0), (1, 0)): 1j},
    "triple": pair(((5, 1), (4, 1), (3, 1), (2, 0), (1, 0), (0, 0))),
    "single with a complex phase": pair(((6, 1), (2, 0)), np.exp(0.3j)),
}


@pytest.mark.parametrize("name", sorted(CLOSED_FORM_GENERATORS))
def test_generators_beyond_plain_singles_and_doubles_rotate_exactly(fake_cupy, h8, name):
    gen = CLOSED_FORM_GENERATORS[name]
    b = Bralen()
    space = Dense(H_SO)
    hm, gm = space.matrix(h8), space.matrix(gen)
    for theta in (0.37, -1.9, 2.8):
        rot = b.rotate_single(h8, gen, theta, max_body=None)
        assert np.abs(space.matrix(rot) - Dense.transform(hm, gm, theta)).max() < 1e-12
    occ = [0, 1, 2, 3]
    th = b.optimal_theta(h8, gen, occ, 4)
    scan = AngleScan(hm, gm, space.vector(occ))
    assert scan.energy(th) <= scan.minimum()[1] + 1e-7


# name -> (generator, the property the refusal names)
BAD_GENERATORS = {
    "scaled double": (scaled(double_generator(1, 0, 4, 5), 0.5), "A\\^3 != -A"),
    "excitation without its adjoint": ({((5, 1), (4, 1), (0, 0), (1, 0)): 1.0}, "anti-Hermitian"),
    "Hermitian single": ({((6, 1), (2, 0)): 1.0, ((2, 1), (6, 0)): 1.0}, "anti-Hermitian"),
    "real number operator": ({((3, 1), (3, 0)): 1.0}, "anti-Hermitian"),
    "two doubles": ({**double_generator(1, 0, 4, 5), **double_generator(3, 2, 6, 7)}, "A\\^3 != -A"),
    "single plus double": ({**single(6, 2), **double_generator(1, 0, 4, 5)}, "A\\^3 != -A"),
    "twice i times a number operator": ({((3, 1), (3, 0)): 2j}, "A\\^3 != -A"),
    # A^3 = -A holds, yet terms of h move in both rotation classes
    "single in a rotated basis": (scaled({**single(1, 0), **single(2, 0)}, 2**-0.5),
                                  "mixes the classes"),
}


@pytest.mark.parametrize("name", sorted(BAD_GENERATORS))
def test_generators_outside_the_closed_form_are_refused(fake_cupy, h8, name):
    gen, reason = BAD_GENERATORS[name]
    b = Bralen()
    with pytest.raises(ValueError, match="closed-form rotation") as err:
        b.rotate_single(h8, gen, 0.3, max_body=None)
    assert err.match(reason) and "rank" not in str(err.value)
    with pytest.raises(ValueError, match=reason):
        b.optimal_theta(h8, gen, {0, 1, 2, 3}, 4)
    # nothing to rotate: no check applies
    assert b.rotate_single({}, gen, 0.3, max_body=None) == {}
    assert b.optimal_theta({}, gen, {0, 1}, 4) == 0.0


@pytest.mark.parametrize("theta", [math.nan, math.inf, -math.inf])
def test_a_non_finite_angle_is_refused_by_name(fake_cupy, h8, theta):
    b = Bralen()
    with pytest.raises(ValueError, match="theta must be finite") as err:
        b.rotate_single(h8, single(6, 2), theta, max_body=None)
    assert "coefficient" not in str(err.value)
    assert b.rotate_single({}, single(6, 2), theta, max_body=None) == {}


# Finite coefficients whose merged sums overflow: the constant term of the
# first sums 1e308 with n_0's half of 1.6e308.
@pytest.mark.parametrize("call", [
    lambda b: b.normal_order({(): 1e308, ((0, 1), (0, 0)): 1.6e308, ((1, 1), (1, 0)): 1.0}),
    lambda b: b.hf_expectation({(): 1.7e308, ((0, 0), (0, 1)): 1.7e308}, []),
    lambda b: b.hf_expectation({(): 1.7e308, ((0, 1), (0, 0)): -1.7e308,
                                ((1, 1), (1, 0)): 1.7e308}, [1]),
    lambda b: b.commutator({((1, 1), (0, 0)): 1e300}, {((0, 1), (1, 0)): 1e300}),
    lambda b: b.similarity_transform({((1, 1), (0, 0)): 1e200}, scaled(single(1, 0), 1e200),
                                     n_comm=2, max_body=None),
], ids=["normal_order", "hf constant", "hf sum", "commutator", "transform"])
def test_overflowing_sums_are_refused(fake_cupy, call):
    with np.errstate(over="ignore", invalid="ignore"):
        with pytest.raises(ValueError, match="not finite"):
            call(Bralen())


# ---- similarity transform ---------------------------------------------------------


@pytest.mark.parametrize("max_body", [None, 2, 3, -1])
def test_similarity_transform_agrees_with_the_reference(fake_cupy, max_body):
    # an h within the cap, so the two regimes' different cut points agree
    h = random_hamiltonian(H_SO, seed=9, three_body=False)
    gen = scaled(double_generator(1, 0, 4, 5), 0.3)
    gen.update(scaled(single(6, 2), -0.2))  # a sum of generators, as the folds pass
    ours = Bralen().similarity_transform(h, gen, n_comm=4, max_body=max_body)
    theirs = REF.similarity_transform(h, gen, n_comm=4, max_body=max_body)
    if max_body is None:
        theirs = REF.normal_order(theirs)
    else:
        # capped: h's own terms come back under their own keys, not re-ordered
        assert set(t for t in h if len(t) <= 2 * max_body) <= set(ours)
        ours, theirs = REF.normal_order(ours), REF.normal_order(theirs)
    assert close(ours, theirs, 1e-10)


def test_capped_transform_drops_long_terms_before_the_first_commutator(fake_cupy):
    b = Bralen()
    gen = single(1, 0)
    three = ((3, 1), (2, 1), (1, 1), (3, 0), (2, 0), (0, 0))
    h = {((0, 1), (0, 0)): 1.0, three: 1.0}
    got = b.similarity_transform(h, gen, n_comm=3, max_body=2)
    alone = b.similarity_transform({((0, 1), (0, 0)): 1.0}, gen, n_comm=3, max_body=2)
    assert got == alone
    # n_comm <= 0: only the cap and the cut, in h's order and keys
    odd = {((0, 0), (0, 1)): 2.0, ((1, 1), (1, 0)): 1e-13, three: 1.0}
    assert b.similarity_transform(odd, gen, n_comm=0, max_body=1) == {((0, 0), (0, 1)): 2.0}
    # uncapped with no commutator: h converted (normal order, cut)
    assert close(b.similarity_transform(odd, gen, n_comm=-1, max_body=None),
                 b.normal_order(odd), 0.0)


def test_similarity_transform_stops_at_an_empty_commutator(fake_cupy):
    b = Bralen()
    h = {((0, 1), (0, 0)): 1.0}
    # a generator on other orbitals commutes with h: no order is formed, so
    # even an order past 170 (whose 1/n! does not fit a float) never comes up
    assert b.similarity_transform(h, single(3, 2), n_comm=500, max_body=None) == b.normal_order(h)
    assert b.similarity_transform(h, {}, n_comm=500, max_body=1) == h
    assert b.similarity_transform({}, single(1, 0), n_comm=3, max_body=None) == {}
    with pytest.raises(TypeError):
        b.similarity_transform(h, single(1, 0), n_comm=2)
    with pytest.raises(TypeError):
        b.similarity_transform(h, single(1, 0), n_comm="2", max_body=None)


# ---- Hartree-Fock values and the gradient -------------------------------------------


HF_TABLE = [
    ({}, {0}, 0j),
    ({(): 2.5}, {0}, 2.5),
    ({((3, 1), (3, 0)): 1.0}, {3}, 1.0),
    ({((3, 1), (3, 0)): 1.0}, {2}, 0.0),
    ({((3, 1), (1, 1), (3, 0), (1, 0)): 1.0}, {1, 3}, -1.0),
    ({((3, 1), (1, 1), (1, 0), (3, 0)): 1.0}, {1, 3}, 1.0),
    ({((3, 1), (1, 1), (1, 0), (3, 0)): 1.0}, {1}, 0.0),
    ({((4, 1), (2, 1), (1, 1), (4, 0), (2, 0), (1, 0)): 1.0}, {1, 2, 4}, -1.0),
    ({((2, 1), (0, 0)): 1.0, ((2, 1),): 1.0}, {0, 2}, 0.0),
    ({((31, 1), (31, 0)): 1.0}, {31}, 1.0),
    ({((32, 1), (32, 0)): 1.0}, {32}, 1.0),
    ({((32, 1), (32, 0)): 1.0}, {31}, 0.0),
]


@pytest.mark.parametrize("h, occ, want", HF_TABLE)
def test_hf_expectation_table(fake_cupy, h, occ, want):
    got = Bralen().hf_expectation(h, occ)
    assert isinstance(got, complex)
    assert got == pytest.approx(want, abs=1e-14)


def test_hf_expectation_is_the_determinant_expectation(fake_cupy, h8):
    occ = [0, 1, 3, 6]
    hf = Dense(H_SO).vector(occ)
    want = np.vdot(hf, Dense(H_SO).matrix(h8) @ hf)
    assert Bralen().hf_expectation(h8, occ) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("occupied", [[0, 1, 1], (1, 0), range(2), iter([0, 1]), {0, 1, 64}])
def test_occupied_may_be_any_iterable(fake_cupy, occupied):
    h = {((0, 1), (0, 0)): 1.0, ((1, 1), (0, 1), (1, 0), (0, 0)): 0.5}
    assert Bralen().hf_expectation(h, occupied) == pytest.approx(0.5)


def test_negative_occupied_index_is_an_error(fake_cupy):
    with pytest.raises(ValueError):
        Bralen().hf_expectation({((0, 1), (0, 0)): 1.0}, [0, -1])


def test_hf_values_per_row():
    u = np.uint64
    # identity; gamma_0 alone; one empty pair; one occupied pair; two empty pairs;
    # four pairs, one occupied
    lo = np.array([0, 0b1, 0b1100, 0b11, 0b111100, 0xFF], u)
    c = np.array([2.0, 1.0, 1.0, 1.0, 1.0, 1.0], complex)
    vals = Bralen._hf_value_per_monomial(np, lo, np.zeros(6, u), c, {0})
    assert vals.tolist() == [2, 0, 1j, -1j, -1, -1]
    assert Bralen._hf_value_per_monomial(np, lo[:0], lo[:0], c[:0], {0}).dtype == complex


def test_gradient_is_the_slope_of_the_determinant_energy(fake_cupy, h8):
    b = Bralen()
    gen = double_generator(1, 0, 4, 5)
    occ = {0, 1, 2, 3}
    eps = 1e-5
    e = [b.hf_expectation(b.rotate_single(h8, gen, s, max_body=None), occ).real
         for s in (-eps, eps)]
    assert b.gradient(h8, gen, occ) == pytest.approx((e[1] - e[0]) / (2 * eps), abs=1e-7)
    assert b.gradient(h8, {}, occ) == 0.0 and b.gradient({}, gen, occ) == 0.0


def test_gradient_is_minus_the_reference_for_a_double_on_two_body_h(fake_cupy):
    h = random_hamiltonian(H_SO, seed=11, three_body=False)
    # couplings of the reference to the two doubly excited determinants
    h.update(hermitian([(((5, 1), (4, 1), (1, 0), (0, 0)), 0.3 + 0.1j),
                        (((7, 1), (4, 1), (3, 0), (0, 0)), -0.2 + 0.05j)]))
    occ = {0, 1, 2, 3}
    for gen in (double_generator(1, 0, 4, 5), double_generator(3, 0, 4, 7)):
        g = Bralen().gradient(h, gen, occ)
        assert abs(g) > 1e-3
        assert g == pytest.approx(-REF.gradient(h, gen, occ), abs=1e-12)


# ---- angle search -----------------------------------------------------------------


@pytest.mark.parametrize("seed", [3, 4, 5])
@pytest.mark.parametrize("gen", [double_generator(1, 0, 4, 5), single(6, 2)], ids=["double", "single"])
def test_optimal_angle_is_the_scan_minimum(fake_cupy, seed, gen):
    b = Bralen()
    h = random_hamiltonian(H_SO, seed=seed)
    occ = {0, 1, 2, 3}
    th = b.optimal_theta(h, gen, occ, 4)
    assert -math.pi <= th < math.pi

    exact = dense_energy(h, gen, np.linspace(-math.pi, math.pi, 721), occ, H_SO).real
    e = b.hf_expectation(b.rotate_single(h, gen, th, max_body=None), occ).real
    assert e == pytest.approx(dense_energy(h, gen, th, occ, H_SO).real, abs=1e-10)
    assert e <= exact.min() + 1e-7


def test_optimal_angle_agrees_with_the_reference_search(fake_cupy):
    # a two-body h whose minimiser is unique and inside the reference's range
    h = random_hamiltonian(6, seed=21, three_body=False)
    h.update(hermitian([(((5, 1), (4, 1), (1, 0), (0, 0)), 0.15 - 0.05j)]))
    gen, occ = double_generator(1, 0, 4, 5), {0, 1, 2, 3}
    th = Bralen().optimal_theta(h, gen, occ, 3)
    assert 1e-3 < abs(th) < 1.2
    assert th == pytest.approx(REF.optimal_theta(h, gen, occ, 3), abs=2e-7)


def test_optimal_angle_special_cases(fake_cupy, h8):
    b = Bralen()
    gen = double_generator(1, 0, 4, 5)
    # flat: nothing overlaps, or nothing at all
    assert b.optimal_theta({((7, 1), (7, 0)): 1.0}, gen, {0, 1}, 4) == 0.0
    assert b.optimal_theta(h8, {}, {0, 1}, 4) == 0.0
    assert b.optimal_theta({}, gen, {0, 1}, 4) == 0.0
    # the energy curve does not depend on theta: n_0 + n_4 shares modes with
    # the double (which moves 0 to 4 and 1 to 5) and commutes with it
    assert b.optimal_theta({((0, 1), (0, 0)): 1.0, ((4, 1), (4, 0)): 1.0}, gen, {0, 1},
                           4) == 0.0
    # n_orb is not used; a string is refused; occupied as list, tuple or set
    want = b.optimal_theta(h8, gen, {0, 1, 2, 3}, 4)
    for n_orb in (0, -1, 2.5):
        assert b.optimal_theta(h8, gen, [0, 1, 2, 3], n_orb) == want
    assert b.optimal_theta(h8, gen, (3, 2, 1, 0), 4) == want
    with pytest.raises(TypeError):
        b.optimal_theta(h8, gen, {0, 1}, "4")


def test_optimal_angle_moves_the_occupation_across(fake_cupy):
    # h = n_a + n_b - n_i - n_j with i, j occupied: the energy is
    # -2 + 4 sin^2(theta), lowest at 0 ... unless the signs are swapped, when
    # the double moves both electrons: theta = -pi/2 (the smaller of +-pi/2).
    h = {((p, 1), (p, 0)): s for p, s in ((0, 1.0), (1, 1.0), (4, -1.0), (5, -1.0))}
    th = Bralen().optimal_theta(h, double_generator(0, 1, 5, 4), {0, 1}, 3)
    assert th == pytest.approx(-math.pi / 2, abs=1e-12)
    rot = Bralen().rotate_single(h, double_generator(0, 1, 5, 4), th, max_body=None)
    assert Bralen().hf_expectation(rot, {0, 1}).real == pytest.approx(-2.0, abs=1e-12)


def test_operations_reach_the_kernels_through_the_class(h8):
    # No stand-in installed: a subclass that hands out NumPy itself runs every
    # operation, and a replaced classification changes what the rotation does.
    class OnNumpy(Bralen):
        @staticmethod
        def _xp():
            return np

    class AllClassOne(OnNumpy):
        @classmethod
        def _alpha_per_monomial(cls, xp, *arrays):
            out = Bralen._alpha_per_monomial(xp, *arrays)
            return out[:4] + (np.ones_like(out[4]),) + out[5:]

    gen, occ = double_generator(1, 0, 4, 5), {0, 1, 2, 3}
    rot = OnNumpy().rotate_single(h8, gen, 0.6, max_body=None)
    assert OnNumpy().hf_expectation(rot, occ).real == pytest.approx(
        dense_energy(h8, gen, 0.6, occ, H_SO).real, abs=1e-10)
    assert not close(AllClassOne().rotate_single(h8, gen, 0.6, max_body=None), rot, 1e-6)

"""Reference backend: module shape, OpenFermion conversions, products,
commutators, normal order and body-rank truncation.

The algebra is checked against Fock-space matrices built by hand (_oracles),
so it does not rest on the library the backend calls.
"""

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _oracles import env_with_package, fock_matrix, random_op
from tesvar.backends import heskin
from tesvar.backends.base import Backend, FermionOp

Heskin = heskin.Heskin
N_MODES = 4


def is_canonical(term):
    actions = [a for _, a in term]
    if actions != sorted(actions, reverse=True):
        return False
    cre = [p for p, a in term if a == 1]
    ann = [p for p, a in term if a == 0]
    return all(x > y for x, y in zip(cre, cre[1:])) and all(x > y for x, y in zip(ann, ann[1:]))


def assert_canonical_form(op):
    for term, coef in op.items():
        assert is_canonical(term), term
        assert type(coef) is complex
        assert abs(coef) > 1e-12


@pytest.fixture
def b():
    return Heskin()


# ---------------------------------------------------------------------------
# Module and class
# ---------------------------------------------------------------------------

def test_class_shape():
    assert issubclass(Heskin, Backend)
    assert Heskin.name == "openfermion"
    own = [k for k in vars(Heskin) if not k.startswith("__") and k != "name"]
    assert own == ["commutator", "multiply", "normal_order", "_truncate_body",
                   "similarity_transform", "rotate_single", "optimal_theta",
                   "hf_expectation", "gradient"]
    assert "available" not in vars(Heskin)
    assert callable(heskin._to_of) and callable(heskin._from_of) and callable(heskin._diagonal_on)
    # The module's namespace: the class, its three helpers and what it imports
    # (the shared base class and operator type, not copies of them).
    names = {k for k in vars(heskin) if not k.startswith("__")}
    assert names == {"Heskin", "_to_of", "_from_of", "_diagonal_on",
                     "Backend", "FermionOp", "Iterable", "math"}
    assert heskin.Backend is Backend and heskin.FermionOp is FermionOp and heskin.math is math


def test_imports_without_numerical_libraries():
    # A meta-path finder refuses OpenFermion, NumPy and SciPy: the module must
    # still load, pull none of them in, and fail only when an operation that
    # needs one runs.
    code = textwrap.dedent(
        """
        import sys
        BLOCKED = ("openfermion", "numpy", "scipy")
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in BLOCKED:
                    raise ImportError("blocked " + name)
                return None
        sys.meta_path.insert(0, Block())
        from tesvar.backends.heskin import Heskin
        assert not any(m.split(".")[0] in BLOCKED for m in sys.modules), sorted(sys.modules)
        b = Heskin()
        for call in (lambda: b.normal_order({}),
                     lambda: b.hf_expectation({}, set())):
            try:
                call()
            except ImportError as e:
                assert "blocked" in str(e)
            else:
                raise AssertionError("no ImportError")
        assert b._truncate_body({((0, 1),): 1}, 0) == {}
        # The angle search is native: it runs without any of them.
        single = {((1, 1), (0, 0)): 1, ((0, 1), (1, 0)): -1}
        theta = b.optimal_theta({((0, 1), (0, 0)): 1}, single, {0}, 1)
        assert abs(theta + 1.5707963) < 1e-6, theta
        assert not any(m.split(".")[0] in BLOCKED for m in sys.modules), sorted(sys.modules)
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env=env_with_package())
    assert out.stdout.strip() == "ok", out.stdout + out.stderr



# ---------------------------------------------------------------------------
# Converters
# ---------------------------------------------------------------------------

def test_to_of_keeps_terms_as_given():
    op = {((0, 0), (2, 1)): 2, ((1, 1), (3, 1)): 0.5, (): 1j}
    fo = heskin._to_of(op)
    from openfermion import FermionOperator

    assert type(fo) is FermionOperator
    assert list(fo.terms) == list(op)
    assert all(type(c) is complex for c in fo.terms.values())
    assert fo.terms[((0, 0), (2, 1))] == 2 and op[((0, 0), (2, 1))] == 2


@pytest.mark.parametrize(
    "tol, coefs, kept",
    [
        (1e-12, [1e-12, 1.1e-12, -1e-12j, 0.5], [1, 3]),
        (0.0, [0.0, float("nan"), 3e-300, 0j, -2], [2, 4]),
        (1, [0.5, 2], [1]),
    ],
)
def test_from_of_cut(tol, coefs, kept):
    from openfermion import FermionOperator

    fo = FermionOperator()
    fo.terms = {((i, 1), (i, 0)): c for i, c in enumerate(coefs)}
    got = heskin._from_of(fo, tol)
    assert list(got) == [((i, 1), (i, 0)) for i in kept]
    assert all(type(c) is complex for c in got.values())
    assert got == {((i, 1), (i, 0)): complex(coefs[i]) for i in kept}


def test_from_of_accepts_any_terms_holder():
    class Holder:
        terms = {((1, 1),): 2.0}

    assert heskin._from_of(Holder()) == {((1, 1),): 2 + 0j}
    assert heskin._from_of(fo=Holder(), tol=3.0) == {}


# ---------------------------------------------------------------------------
# Algebra against brute-force matrices
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(6))
def test_algebra_matches_fock_matrices(b, seed):
    rng = np.random.default_rng(seed)
    x, y = random_op(rng, N_MODES, 5, 4), random_op(rng, N_MODES, 5, 4)
    X, Y = fock_matrix(x, N_MODES), fock_matrix(y, N_MODES)
    for got, want in [
        (b.normal_order(x), X),
        (b.multiply(x, y), X @ Y),
        (b.commutator(x, y), X @ Y - Y @ X),
    ]:
        assert_canonical_form(got)
        np.testing.assert_allclose(fock_matrix(got, N_MODES), want, atol=1e-10)


@pytest.mark.parametrize("p", range(3))
@pytest.mark.parametrize("q", range(3))
def test_anticommutation_relations(b, p, q):
    def anti(x, y):
        total = dict(b.multiply(x, y))
        for t, c in b.multiply(y, x).items():
            total[t] = total.get(t, 0) + c
        return {t: c for t, c in total.items() if c != 0}

    a_p, a_q = {((p, 0),): 1}, {((q, 0),): 1}
    ad_p, ad_q = {((p, 1),): 1}, {((q, 1),): 1}
    assert anti(a_p, ad_q) == ({(): 1} if p == q else {})
    assert anti(a_p, a_q) == {}
    assert anti(ad_p, ad_q) == {}


@pytest.mark.parametrize(
    "op, expected",
    [
        ({}, {}),
        ({((0, 0), (0, 1)): 1}, {(): 1, ((0, 1), (0, 0)): -1}),
        ({((0, 1), (0, 1)): 1}, {}),
        ({((1, 1), (3, 1), (3, 0), (1, 0)): 1}, {((3, 1), (1, 1), (3, 0), (1, 0)): -1}),
        ({((0, 0), (2, 1), (1, 0)): 2.0}, {((2, 1), (1, 0), (0, 0)): 2}),
        # OpenFermion's accumulation drops coefficients below 1e-8, so nothing
        # that small leaves the normal form, even a term already canonical.
        ({((1, 1), (0, 1)): 5e-9}, {}),
        ({((0, 1), (1, 1)): 5e-9, ((2, 1), (2, 0)): 2e-8}, {((2, 1), (2, 0)): 2e-8}),
    ],
)
def test_normal_order_examples(b, op, expected):
    got = b.normal_order(op)
    assert list(got) == list(expected)
    assert got == expected
    assert all(type(c) is complex for c in got.values())


def test_products_and_commutators_examples(b):
    c0, c1 = {((0, 1),): 1}, {((1, 1),): 1}
    assert b.multiply(c0, c1) == {((1, 1), (0, 1)): -1}
    assert b.multiply(a=c1, b=c0) == {((1, 1), (0, 1)): 1}
    assert b.multiply({}, c0) == {} and b.multiply(c0, {}) == {}
    x = {((1, 1), (0, 0)): 0.3, ((0, 1), (1, 0)): 0.3, (): 2}
    assert b.commutator(x, x) == {}
    n0 = {((0, 1), (0, 0)): 1}
    hop = {((1, 1), (0, 0)): 1}
    assert b.commutator(n0, hop) == {((1, 1), (0, 0)): -1}


def test_results_are_new_and_arguments_untouched(b):
    op = {((0, 1), (0, 0)): 1}
    snapshot = dict(op)
    for got in (b.normal_order(op), b.multiply(op, {(): 1}), b.commutator(op, {})):
        assert got is not op
    assert op == snapshot and type(op[((0, 1), (0, 0))]) is int


# ---------------------------------------------------------------------------
# Body-rank truncation
# ---------------------------------------------------------------------------

OP = {(): 1, ((0, 1), (0, 0)): 2.5, ((1, 1), (0, 1), (1, 0), (0, 0)): 3,
      ((2, 1), (1, 1), (0, 1), (2, 0), (1, 0), (0, 0)): 4j, ((0, 1),): 5}


@pytest.mark.parametrize(
    "max_body, kept_lengths",
    [(0, [0]), (-1, []), (-(10**30), []), (1, [0, 2, 1]), (2, [0, 2, 4, 1]), (2.7, [0, 2, 4, 1]),
     (True, [0, 2, 1]), (10**30, [0, 2, 4, 6, 1])],
)
def test_truncate_body(b, max_body, kept_lengths):
    got = b._truncate_body(OP, max_body)
    assert [len(t) for t in got] == kept_lengths
    # Coefficients are the very objects of the input: no conversion, no cut.
    assert all(got[t] is OP[t] for t in got)


def test_truncate_body_none_returns_argument(b):
    assert b._truncate_body(OP, None) is OP
    assert b._truncate_body(op=OP, max_body=1) is not OP


# ---------------------------------------------------------------------------
# Failures
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("bad", ["2", 1j, [2], object()])
def test_truncate_body_refuses_non_numbers(b, bad):
    message = r"Argument 'max_body' has incorrect type \(expected int, got "
    with pytest.raises(TypeError, match=message):
        b._truncate_body(OP, bad)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda b: b.normal_order(None), AttributeError),
        (lambda b: b.multiply({(): 1}, None), AttributeError),
        (lambda b: b.commutator({(): "x"}, {}), ValueError),
        (lambda b: b.normal_order({(): object()}), TypeError),
        (lambda b: b.normal_order(), TypeError),
        (lambda b: b.multiply({}, {}, {}), TypeError),
        (lambda b: b.commutator(a={}, c={}), TypeError),
        (lambda b: b._truncate_body({}), TypeError),
    ],
)
def test_errors_propagate(b, call, exc):
    with pytest.raises(exc):
        call(b)


def test_none_operand_message(b):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        b.normal_order(None)

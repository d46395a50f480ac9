"""Broken operator entries are refused with an error that says what is wrong,
on every backend's operator algebra, instead of a generic cast failure or a
silently misread term."""

import pytest

from tesvar.registry import make_backend

A = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}

CALLS = {
    "multiply": lambda b, op: b.multiply(op, A),
    "commutator": lambda b, op: b.commutator(op, A),
    "similarity_transform": lambda b, op: b.similarity_transform(op, A, n_comm=2, max_body=None),
    "rotate_single": lambda b, op: b.rotate_single(op, A, 0.1, max_body=None),
    "gradient": lambda b, op: b.gradient(op, A, [0]),
}


@pytest.mark.parametrize("call", CALLS, ids=str)
@pytest.mark.parametrize("op, error, names", [
    ({((2 ** 31, 1), (0, 0)): 1.0}, OverflowError, "index"),
    ({((2 ** 70, 1), (0, 0)): 1.0}, OverflowError, "index"),
    ({((0, 2 ** 31), (0, 0)): 1.0}, ValueError, "action"),
    ({((0, 1.0), (0, 0)): 1.0}, TypeError, "action"),
    ({((0, None), (0, 0)): 1.0}, TypeError, "action"),
    ({((0.0, 1), (0, 0)): 1.0}, TypeError, "index"),
    ({((0, 1), (0, 0)): "1.0"}, TypeError, "coefficient"),
    ({((0, 1), (0, 0)): None}, TypeError, "coefficient"),
    ({((0, 1), (0, 0)): [1.0]}, TypeError, "coefficient"),
    ({((0, 1), (0, 0)): 10 ** 400}, OverflowError, "coefficient"),
], ids=["index-2**31", "index-2**70", "action-2**31", "action-float", "action-none",
        "index-float", "coef-str", "coef-none", "coef-list", "coef-huge"])
def test_cpu_backend_names_the_bad_argument(call, op, error, names):
    with pytest.raises(error, match=names):
        CALLS[call](make_backend("cpu"), op)


@pytest.mark.parametrize("backend", ["openfermion", "cpu"])
@pytest.mark.parametrize("call", CALLS, ids=str)
@pytest.mark.parametrize("pair", [(0, 1, 7), (0, 0, 0)])
def test_pairs_of_three_values_are_refused(backend, call, pair):
    # Read as (0, 1), the third value would vanish and the result would carry
    # a term the caller never wrote.
    op = {(pair, (1, 0)): 1.0}
    with pytest.raises(ValueError):
        CALLS[call](make_backend(backend), op)

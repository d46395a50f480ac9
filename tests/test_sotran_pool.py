"""sotran's excitation pools, spin rule and excitation operators.

The enumeration is checked against fixed tables and against an independent
itertools walk over the same rules."""

import itertools

import pytest
from openfermion import FermionOperator

from tesvar.methods import sotran

POOL_4_2 = {
    "sd": [((0,), (2,)), ((1,), (3,)), ((0, 1), (2, 3))],
    "d": [((0, 1), (2, 3))],
    "gsd": [((0,), (2,)), ((1,), (3,)), ((2,), (0,)), ((3,), (1,)),
            ((0, 1), (2, 3)), ((0, 3), (1, 2)), ((1, 2), (0, 3)), ((2, 3), (0, 1))],
}


def _walk(n_so, n_elec, kind):
    """The pool rules written out with itertools, as the oracle."""
    occ_list, vir_list, full = range(n_elec), range(n_elec, n_so), range(n_so)
    if kind == "gsd":
        src, tgt, ranks = full, full, (1, 2)
    elif kind == "d":
        src, tgt, ranks = occ_list, vir_list, (2,)
    else:
        src, tgt, ranks = occ_list, vir_list, (1, 2)
    out = []
    for r in ranks:
        for occ in itertools.combinations(src, r):
            for vir in itertools.combinations(tgt, r):
                if set(occ) & set(vir):
                    continue
                if sum(p % 2 == 0 for p in occ) != sum(p % 2 == 0 for p in vir):
                    continue
                out.append((occ, vir))
    return out


@pytest.mark.parametrize("kind, expected", [
    ("sd", POOL_4_2["sd"]), ("d", POOL_4_2["d"]), ("gsd", POOL_4_2["gsd"]),
    ("SD", POOL_4_2["sd"]), ("D", POOL_4_2["sd"]), (None, POOL_4_2["sd"]),
    (7, POOL_4_2["sd"]),
])
def test_four_spin_orbitals_two_electrons(kind, expected):
    assert list(sotran._enumerate_pool(4, 2, kind)) == expected


@pytest.mark.parametrize("n_so, n_elec, kind, count, singles", [
    (8, 4, "sd", 26, 8), (8, 4, "d", 18, 0), (8, 4, "gsd", 180, 24),
    (8, 0, "sd", 0, 0), (8, 0, "d", 0, 0), (8, 8, "sd", 0, 0), (8, 9, "d", 0, 0),
    (8, 0, "gsd", 180, 24), (8, 9, "gsd", 180, 24),
])
def test_pool_counts(n_so, n_elec, kind, count, singles):
    pool = list(sotran._enumerate_pool(n_so, n_elec, kind))
    assert len(pool) == count
    assert [len(o) for o, _ in pool] == [1] * singles + [2] * (count - singles)


@pytest.mark.parametrize("n_so, n_elec", [(4, 2), (6, 2), (6, 3), (8, 4), (10, 4), (12, 6), (5, 1)])
@pytest.mark.parametrize("kind", ["sd", "d", "gsd"])
def test_pool_matches_the_rules_walked_independently(n_so, n_elec, kind):
    pool = list(sotran._enumerate_pool(n_so, n_elec, kind))
    assert pool == _walk(n_so, n_elec, kind)
    assert all(type(i) is int for occ, vir in pool for i in occ + vir)


def test_pool_is_lazy_and_each_call_independent():
    bad = sotran._enumerate_pool(4.0, 2, "sd")  # nothing is read yet
    with pytest.raises(TypeError):
        next(bad)
    a = sotran._enumerate_pool(4, 2, "sd")
    b = sotran._enumerate_pool(4, 2, "sd")
    assert next(a) == ((0,), (2,))
    assert list(b) == POOL_4_2["sd"]
    assert list(a) == POOL_4_2["sd"][1:]
    assert list(a) == []


def test_pool_arguments_by_name_and_count():
    assert list(sotran._enumerate_pool(n_so=4, n_elec=2, pool_kind="d")) == POOL_4_2["d"]
    with pytest.raises(TypeError):
        sotran._enumerate_pool(4, 2)
    with pytest.raises(TypeError):
        sotran._sz_conserving((0,))


def test_huge_pool_is_refused_clearly():
    with pytest.raises(ValueError, match="too large"):
        next(sotran._enumerate_pool(10**6, 2, "sd"))


@pytest.mark.parametrize("occ, vir, expected", [
    ((0,), (3,), False), ((0, 3), (1, 2), True), ((1,), (5,), True), ((0,), (2,), True),
    ((0, 2), (1, 4), False), ((), (), True), ((1, 3), (5, 7), True), ((0, 1), (2, 4), False),
])
def test_spin_rule(occ, vir, expected):
    assert sotran._sz_conserving(occ, vir) is expected
    assert sotran._sz_conserving(occ=list(occ), vir=list(vir)) is expected


@pytest.mark.parametrize("occ, vir, term", [
    ((0, 1), (2, 3), ((2, 1), (3, 1), (1, 0), (0, 0))),
    ((1,), (3,), ((3, 1), (1, 0))),
    ((0, 3), (1, 2), ((1, 1), (2, 1), (3, 0), (0, 0))),
])
def test_tau_operator_keeps_its_term_as_built(occ, vir, term):
    op = sotran._tau_operator(occ, vir)
    assert isinstance(op, FermionOperator)
    assert op.terms == {term: 1.0}
    assert type(op.terms[term]) is float
    assert sotran._tau_operator(occ=occ, vir=vir) == op

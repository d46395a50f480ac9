"""Generator pools: unit anti-Hermitian doubles, screened by amplitude or all of them."""

import itertools
import sys
from types import SimpleNamespace

import numpy as np
import pytest

from tesvar.core import amplitudes
import openfermion
pool_of = amplitudes.screened_doubles_pool
all_coupled = amplitudes._all_active_coupled_doubles


def _problem(n_orb, n_elec, n_core, n_act, **extra):
    return SimpleNamespace(n_orb=n_orb, n_elec=n_elec, n_core=n_core, n_act=n_act,
                           occupied=set(range(n_elec)), **extra)


@pytest.fixture
def fake_t2(monkeypatch):
    """Serves a chosen tensor as the amplitudes and records the kinds asked for."""
    state = SimpleNamespace(t2=None, kinds=[])

    def compute_t2(problem, kind):
        state.kinds.append(kind)
        return state.t2

    monkeypatch.setattr(amplitudes, "compute_t2", compute_t2)
    return state


def _openfermion_entry(tau):
    op = openfermion.FermionOperator(tau, 1.0)
    op = op - openfermion.hermitian_conjugated(op)
    return {term: complex(coef) for term, coef in op.terms.items()}


def _taus(pool):
    return [next(iter(entry)) for entry in pool]


def _check_entries(pool):
    for entry in pool:
        assert type(entry) is dict and len(entry) == 2
        (tau, one), (dag, minus_one) = entry.items()
        assert list(entry.items()) == list(_openfermion_entry(tau).items())
        assert one == 1 + 0j and minus_one == -1 + 0j
        assert type(one) is complex and type(minus_one) is complex
        assert all(type(p) is int and type(a) is int for p, a in tau + dag)
        assert [a for _, a in tau] == [1, 1, 0, 0]


# ----------------------------------------------------------------- screened pools


def test_screened_pool_layout_and_loop_order(fake_t2):
    # nocc = 2, nvir = 2 over four spatial orbitals; window holds spatial 1, 2.
    rng = np.random.default_rng(7)
    fake_t2.t2 = rng.uniform(0.1, 1.0, (2, 2, 2, 2)) * rng.choice([-1, 1], (2, 2, 2, 2))
    pool = pool_of(_problem(4, 4, 1, 2), kind="mp2_screened", tol=0.0)
    _check_entries(pool)
    expected = [
        ((4 + 2 * a, 1), (4 + 2 * b + 1, 1), (2 * i, 0), (2 * j + 1, 0))
        for i, j, a, b in itertools.product(range(2), range(2), range(2), range(2))
        if (i, j, a, b) != (1, 1, 0, 0)  # wholly inside the window
    ]
    assert _taus(pool) == expected
    assert list(pool[0]) == [((4, 1), (5, 1), (0, 0), (1, 0)), ((1, 1), (0, 1), (5, 0), (4, 0))]


@pytest.mark.parametrize(
    "tol, kept",
    [
        (0.5, [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 1, 1)]),  # |2·amp| == tol enters
        (0.5000001, [(0, 0, 0, 1), (0, 0, 1, 1)]),
        (0.0, [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 1, 0), (0, 0, 1, 1)]),  # zero amplitude too
        (-1, [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 1, 0), (0, 0, 1, 1)]),
        (3, [(0, 0, 1, 1)]),  # an int tol; only the NaN amplitude survives
        (float("inf"), [(0, 0, 1, 1)]),
        (float("nan"), [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 1, 0), (0, 0, 1, 1)]),
        ("0.5", [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 1, 1)]),  # float() of a text
    ],
)
def test_amplitude_screen_boundary(fake_t2, tol, kept):
    fake_t2.t2 = np.array([[[[0.25, -0.75], [0.0, np.nan]]]])
    pool = pool_of(_problem(3, 2, 0, 0), kind="ccsd_screened", tol=tol)
    assert _taus(pool) == [((2 + 2 * a, 1), (2 + 2 * b + 1, 1), (2 * i, 0), (2 * j + 1, 0))
                           for i, j, a, b in kept]


@pytest.mark.parametrize("layout", ["fortran", "int", "float32", "strided"])
def test_screen_reads_any_array_layout(fake_t2, layout):
    base = np.arange(36, dtype=float).reshape(2, 2, 3, 3) - 17.0  # integer values
    t2 = {
        "fortran": np.asfortranarray(base),
        "int": base.astype(int),
        "float32": base.astype(np.float32),
        "strided": np.repeat(base, 2, axis=3)[..., ::2],
    }[layout]
    fake_t2.t2 = t2
    got = pool_of(_problem(5, 4, 0, 0), kind="mp2_screened", tol=20.0)
    fake_t2.t2 = np.ascontiguousarray(base)
    assert got == pool_of(_problem(5, 4, 0, 0), kind="mp2_screened", tol=20.0)
    assert 0 < len(got) < 36


@pytest.mark.parametrize("kind", ["mp2_screened", "ccd_screened", "ccsd_screened", "", "other"])
def test_amplitude_kinds_pass_through(fake_t2, kind):
    fake_t2.t2 = np.ones((1, 1, 1, 1))
    pool_of(_problem(2, 2, 0, 1), kind=kind, tol=0.1)
    assert fake_t2.kinds == [kind]


@pytest.mark.parametrize("shape", [(1, 1, 1), (1, 1, 1, 1, 1)])
def test_tensor_of_another_rank_is_a_value_error(fake_t2, shape):
    fake_t2.t2 = np.ones(shape)
    with pytest.raises(ValueError, match="unpack"):
        pool_of(_problem(2, 2, 0, 1), kind="mp2_screened", tol=0.0)


def test_tensor_too_small_for_its_loops_is_refused(fake_t2):
    fake_t2.t2 = np.ones((2, 1, 2, 2))
    with pytest.raises(IndexError):
        pool_of(_problem(4, 4, 0, 1), kind="mp2_screened", tol=0.0)


# -------------------------------------------------------------- all doubles


def _all_doubles_brute_force(occupied, n_orb, internal):
    occ = sorted(set(occupied))
    vir = [p for p in range(2 * n_orb) if p not in occupied]
    return [((a, 1), (b, 1), (i, 0), (j, 0))
            for i, j in itertools.combinations(occ, 2)
            for a, b in itertools.combinations(vir, 2)
            if not {a, b, i, j} <= internal]


def test_all_doubles_smallest_case(fake_t2):
    pool = pool_of(_problem(2, 2, 0, 1), kind="all_doubles", tol=0.0)
    assert pool == [{((2, 1), (3, 1), (0, 0), (1, 0)): 1 + 0j,
                     ((1, 1), (0, 1), (3, 0), (2, 0)): -1 + 0j}]
    _check_entries(pool)


@pytest.mark.parametrize("n_orb, n_elec, n_core, n_act", [(4, 4, 1, 2), (5, 6, 0, 3), (3, 2, 0, 0)])
def test_all_doubles_every_spin_case_outside_the_window(fake_t2, n_orb, n_elec, n_core, n_act):
    problem = _problem(n_orb, n_elec, n_core, n_act)
    # "all_doubles" computes no amplitudes and ignores tol.
    pool = pool_of(problem, kind="all_doubles", tol=float("inf"))
    assert fake_t2.kinds == []
    window = set(range(2 * n_core, 2 * (n_core + n_act)))
    assert _taus(pool) == _all_doubles_brute_force(problem.occupied, n_orb, window)
    assert _taus(all_coupled(problem, window)) == _taus(pool)
    _check_entries(pool)
    # No spin rule: same-spin creator pairs enter too.
    assert any(a % 2 == b % 2 for (a, _), (b, _), _, _ in _taus(pool))


def test_all_doubles_uses_the_problems_own_occupied_collection():
    # Repeated and unsorted indices: each double once, in ascending loop order.
    problem = SimpleNamespace(n_orb=3, occupied=[3, 0, 3, 1, 0])
    got = _taus(all_coupled(problem, set()))
    assert got == _all_doubles_brute_force({0, 1, 3}, 3, set())
    assert len(got) == len(set(got)) == 3 * 3


def test_window_over_every_orbital_gives_empty_pools(fake_t2):
    fake_t2.t2 = np.ones((1, 1, 2, 2))
    problem = _problem(3, 2, 0, 3)
    assert pool_of(problem, kind="mp2_screened", tol=0.0) == []
    assert pool_of(problem, kind="all_doubles", tol=0.0) == []


# --------------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"tol": 0.0}, "missing 1 required keyword-only argument: 'kind'"),
        ({"kind": "all_doubles"}, "missing 1 required keyword-only argument: 'tol'"),
        ({}, "'kind' and 'tol'"),
        ({"kind": None, "tol": 0.0}, "kind must be str, not NoneType"),
        ({"kind": type("S", (str,), {})("all_doubles"), "tol": 0.0}, "kind must be str"),
        ({"kind": "all_doubles", "tol": None}, "tol"),
        ({"kind": "all_doubles", "tol": [0.1]}, "tol"),
    ],
)
def test_pool_argument_errors(fake_t2, kwargs, match):
    with pytest.raises(TypeError, match=match):
        pool_of(_problem(2, 2, 0, 1), **kwargs)
    assert fake_t2.kinds == []


def test_kind_and_tol_are_keyword_only():
    with pytest.raises(TypeError):
        pool_of(_problem(2, 2, 0, 1), "all_doubles", 0.0)
    assert pool_of(problem=_problem(2, 2, 0, 1), kind="all_doubles", tol=0)


@pytest.mark.parametrize("internal", [frozenset({0, 1}), [0, 1], None, type("T", (set,), {})({0})])
def test_internal_must_be_exactly_a_set(internal):
    with pytest.raises(TypeError, match="internal"):
        all_coupled(_problem(2, 2, 0, 1), internal)


@pytest.mark.parametrize("kind", ["all_doubles", "mp2_screened"])
def test_openfermion_is_needed_for_every_kind(fake_t2, monkeypatch, kind):
    monkeypatch.setitem(sys.modules, "openfermion", None)
    fake_t2.t2 = np.ones((1, 1, 1, 1))
    with pytest.raises(ImportError):
        pool_of(_problem(2, 2, 0, 1), kind=kind, tol=0.0)
    assert fake_t2.kinds == []


def test_missing_problem_attributes():
    with pytest.raises(AttributeError, match="n_act"):
        pool_of(SimpleNamespace(n_core=0), kind="all_doubles", tol=0)
    with pytest.raises(AttributeError, match="occupied"):
        pool_of(SimpleNamespace(n_core=0, n_act=1, n_orb=2), kind="all_doubles", tol=0)


# ------------------------------------------------------- with real amplitudes


def test_screened_pool_from_water_mp2():
    from pyscf import ao2mo, gto, scf

    mol = gto.M(atom="O 0 0 0.1173; H 0 0.7572 -0.4692; H 0 -0.7572 -0.4692",
                basis="sto-3g", verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    problem = _problem(7, 10, 1, 4, extras={
        "h1": c.T @ mf.get_hcore() @ c, "eri": ao2mo.kernel(mol, c),
        "e_nuc": mol.energy_nuc(), "eps": mf.mo_energy})
    t2 = amplitudes.compute_t2(problem, "mp2_screened")
    tol = float(np.sort(np.abs(2 * t2).ravel())[-20])  # exactly one amplitude's |2·t2|
    pool = pool_of(problem, kind="mp2_screened", tol=tol)
    _check_entries(pool)
    nocc, nvir = 5, 2
    i, j, a, b = np.indices(t2.shape)
    spatial = np.stack([i, j, nocc + a, nocc + b])
    inside = np.all((spatial >= 1) & (spatial < 5), axis=0)
    keep = (np.abs(2 * t2) >= tol) & ~inside
    assert 0 < keep.sum() < t2.size
    assert _taus(pool) == [((2 * (nocc + a), 1), (2 * (nocc + b) + 1, 1), (2 * i, 0), (2 * j + 1, 0))
                           for i, j, a, b in zip(*np.nonzero(keep))]

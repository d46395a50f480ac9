"""fci_energy on the inputs that used to stall or fool it (diagonal and
reference-dominated operators, tiny scales, huge sectors, non-finite
coefficients), cross-checked against dense Jordan-Wigner matrices; and the
projector's refusal of broken input."""

import functools
import math
import os
import random
import re
import resource
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest

from tesvar.core import _detspace
from tesvar.core.analysis import fci_energy
from tesvar.downfold.projector import downfold_to_active

from _oracles import (adjoint_term, env_with_package, fock_matrix, lowest_eigenvalue,
                      random_hermitian, sector, sector_lowest, spin_free)
from _problems import H2O, LIH, N2, problem


def test_diagonal_operator_with_distinct_energies():
    op = {((p, 1), (p, 0)): float(p) for p in range(12)}
    assert fci_energy(op, 12, 6) == pytest.approx(15.0, abs=1e-12)


@pytest.mark.parametrize("atoms", [LIH, H2O, N2], ids=["lih", "h2o", "n2"])
def test_diagonal_rhf_fock_operators(atoms):
    # sum_p eps_p n_p over spin-orbitals: the Hartree-Fock determinant is an
    # exact eigenvector and the answer is the sum of the occupied energies.
    prob = problem(atoms, "sto-3g")
    eps = prob.extras["eps"]
    op = {((p, 1), (p, 0)): float(eps[p // 2]) for p in range(2 * prob.n_orb)}
    exact = 2 * float(np.sum(eps[:prob.n_elec // 2]))
    assert fci_energy(op, 2 * prob.n_orb, prob.n_elec) == pytest.approx(exact, abs=1e-10)


@pytest.mark.parametrize("n, n_elec, seed, real", [
    (8, 4, 0, True), (9, 4, 1, False), (10, 5, 2, True), (10, 3, 3, False),
    # sectors large enough for the iterative solver (1287 determinants)
    (13, 5, 4, True), (13, 5, 5, False),
])
def test_random_hermitian_operators_up_to_three_body(n, n_elec, seed, real):
    op = random_hermitian(np.random.default_rng(seed), n, 60, 3, real)
    assert fci_energy(op, n, n_elec) == pytest.approx(sector_lowest(op, n, n_elec), abs=1e-9)


@pytest.mark.parametrize("coupling", [0.0, 1e-10, 1e-6, 1e-2])
@pytest.mark.parametrize("n, n_elec", [(10, 4), (13, 5)])
def test_reference_dominated_operators(n, n_elec, coupling):
    # One determinant far below the rest, weak spin-mixing couplings: the
    # start of any iteration is nearly an eigenvector.
    rng = np.random.default_rng(7)
    op = {((p, 1), (p, 0)): (-3.0 if p < n_elec else 0.5 + 0.1 * p) for p in range(n)}
    for term, c in random_hermitian(rng, n, 40, 2, True).items():
        op[term] = op.get(term, 0) + coupling * c
    assert fci_energy(op, n, n_elec) == pytest.approx(sector_lowest(op, n, n_elec), abs=1e-9)


@pytest.mark.parametrize("scale", [1e-9, 1e-6, 1e3])
@pytest.mark.parametrize("n, n_elec", [(8, 3), (13, 5)])
def test_accuracy_is_relative_to_the_operator_scale(n, n_elec, scale):
    op = {t: scale * c for t, c in
          random_hermitian(np.random.default_rng(11), n, 50, 2, True).items()}
    exact = sector_lowest(op, n, n_elec)
    assert fci_energy(op, n, n_elec) == pytest.approx(exact, rel=1e-9, abs=0)


def test_tiny_hopping():
    op = {((3, 1), (2, 0)): 1e-6, ((2, 1), (3, 0)): 1e-6}
    assert fci_energy(op, 4, 1) == pytest.approx(-1e-6, rel=1e-12, abs=0)


def test_refuses_sector_beyond_memory():
    # A spin-mixing term couples every spin projection: the whole sector is
    # one problem; without it the largest spin block is.
    for op, size in [({((0, 1), (0, 0)): 1.0, ((1, 1), (0, 0)): 0.5}, math.comb(40, 20)),
                     ({((0, 1), (0, 0)): 1.0}, math.comb(20, 10) ** 2)]:
        with pytest.raises(ValueError) as info:
            fci_energy(op, 40, 20)
        message = str(info.value)
        assert f"{size} determinants" in message and "GiB" in message


def test_refusal_quotes_the_address_space_limit():
    # 10 electrons on 28 spin-orbitals joined into one block by a spin flip:
    # about 5.0 GiB, within the machine's memory but beyond a 3 GB address
    # space. The guard reads the limit (not the machine's size) and refuses
    # before building anything, naming what the limit leaves.
    limit = 3_000_000_000
    code = ("from tesvar.core.analysis import fci_energy\n"
            "fci_energy({((0, 1), (0, 0)): 1.0, ((1, 1), (0, 0)): 0.5}, 28, 10)")

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = env_with_package()
    env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, preexec_fn=cap, timeout=120)
    assert proc.returncode != 0
    message = proc.stderr.strip().splitlines()[-1]
    found = re.search(r"^ValueError: the sector of 10 electrons on 28 spin-orbitals is too large: "
                      rf"a block of {math.comb(28, 10)} determinants needs about 5\.0 GiB of "
                      r"memory, more than the ([0-9.]+) (GiB|MiB) available$", message)
    assert found, message
    # What the limit leaves beside the interpreter, up to the printed
    # rounding (GiB to a tenth, MiB whole).
    unit = 2 ** 30 if found[2] == "GiB" else 2 ** 20
    step = 0.1 * unit if found[2] == "GiB" else unit
    assert 0 < float(found[1]) * unit <= limit + step / 2


def _with_room(setup, call, room):
    """Standard output of a fresh interpreter that runs `setup` (lines), then
    `call` with `room` bytes of address space left beyond what it has mapped,
    printing what it returns or the exception it raises."""
    code = "\n".join(["import resource, sys",
                      "sys.path.insert(0, " + repr(os.path.dirname(os.path.abspath(__file__))) + ")",
                      *setup,
                      "mapped = int(open('/proc/self/statm').read().split()[0]) * "
                      "resource.getpagesize()",
                      f"resource.setrlimit(resource.RLIMIT_AS, (mapped + {room}, "
                      "resource.RLIM_INFINITY))",
                      "try:",
                      f"    print({call})",
                      "except BaseException as exc:",
                      "    print(type(exc).__name__, exc)", ""])
    env = env_with_package()
    env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_dense_block_beyond_the_address_space_left_is_refused_by_name():
    # A 792-determinant real block is solved densely: its matrix alone is
    # 4.8 MiB. With 2 MiB of address space left the guard must refuse it by
    # name, not let the solve run out (MemoryError).
    out = _with_room(["from test_fci_robust import _spin_mixing",
                      "from tesvar.core.analysis import fci_energy",
                      "op = _spin_mixing(12, 17, True)"],
                     "fci_energy(op, 12, 5)", 2 * 2 ** 20)
    assert re.search(r"^ValueError the sector of 5 electrons on 12 spin-orbitals is too large: a block "
                     r"of 792 determinants needs about 5 MiB of memory, more than the [0-9]+ MiB "
                     r"available$", out), out


def test_spin_check_of_a_large_operator_stays_within_the_operator_size():
    # 36 648 terms on 36 spin-orbitals, one electron: an 18-determinant
    # block. Whether the operator commutes with S+ is checked before the
    # block's memory is: building the whole commutator for it took 203 MiB
    # of address space and ran out (MemoryError std::bad_alloc) within the
    # 64 MiB left here; built one flip pattern at a time the solve peaks
    # near 20 MiB above where it starts.
    out = _with_room(["from _oracles import spin_free",
                      "from tesvar.core import _detspace",
                      "op, _ = spin_free(18, 9000, 5)",
                      "_detspace.solve_sector({((0, 1), (0, 0)): 1.0}, 2, 1)",
                      "def solved():",
                      "    report = _detspace.solve_sector(op, 36, 1)",
                      "    return [b['up_counts'] for b in report['blocks']], repr(report['energy'])"],
                     "*solved()", 64 * 2 ** 20)
    refused = re.fullmatch(r"ValueError the sector of 1 electrons on 36 spin-orbitals is too large: a "
                           r"block of 18 determinants needs about [0-9]+ MiB of memory, more than the "
                           r"[0-9]+ MiB available", out)
    if not refused:
        # Spin-free, so the one block of the smallest |Sz|; one electron
        # sees the one-body part alone (its Hermitian part's lowest value).
        blocks, energy = out.rsplit(" ", 1)
        assert blocks == "[[1]]", out
        h = spin_free(18, 9000, 5)[1]
        assert float(energy) == pytest.approx(np.linalg.eigvalsh((h + h.T) / 2)[0], abs=1e-10)


BAD = [math.inf, -math.inf, math.nan, complex(0.0, math.inf), complex(math.nan, 1.0)]


@pytest.mark.parametrize("bad", BAD, ids=repr)
def test_fci_energy_refuses_non_finite_coefficients(bad):
    op = {((0, 1), (0, 0)): 1.0, ((1, 1), (1, 0)): bad, ((2, 1), (3, 0)): 0.2}
    with pytest.raises(ValueError, match=r"\(\(1, 1\), \(1, 0\)\)"):
        fci_energy(op, 4, 1)


@pytest.mark.parametrize("bad", BAD, ids=repr)
def test_downfold_refuses_non_finite_coefficients(bad):
    prob = SimpleNamespace(n_core=1, n_act=1, occupied={0, 1})
    op = {((2, 1), (2, 0)): 1.0, ((0, 1), (4, 0)): bad}
    with pytest.raises(ValueError, match=r"\(\(0, 1\), \(4, 0\)\)"):
        downfold_to_active(op, prob)


@pytest.mark.parametrize("n_core, n_act", [(0, 2 ** 62), (2 ** 62, 1), (2 ** 40, 2 ** 40)])
def test_downfold_refuses_windows_beyond_the_mode_range(n_core, n_act):
    prob = SimpleNamespace(n_core=n_core, n_act=n_act, occupied={0, 1})
    with pytest.raises(ValueError, match="n_act"):
        downfold_to_active({((0, 1), (0, 0)): 1.0}, prob)


def test_downfold_refuses_pairs_of_three_values():
    prob = SimpleNamespace(n_core=0, n_act=2, occupied={0, 1})
    with pytest.raises(ValueError):
        downfold_to_active({((0, 1, 7), (1, 0)): 1.0}, prob)


# ---------------------------------------------------------------------------
# Which solver each block gets, and what happens when the iteration fails

def _spin_mixing(n, seed, real):
    """Random two-body operator plus a spin-flip hopping: one block per sector."""
    op = random_hermitian(np.random.default_rng(seed), n, 50, 2, real)
    op[((0, 1), (1, 0))] = op.get(((0, 1), (1, 0)), 0) + 0.3
    op[((1, 1), (0, 0))] = op.get(((1, 1), (0, 0)), 0) + 0.3
    return op


def test_ground_state_outside_the_block_of_the_lowest_diagonal_determinant():
    # Orbital energies -1 on orbitals 0 and 1, hopping -3 within the pairs
    # (2, 3) and (4, 5): every lowest diagonal determinant fills orbitals 0
    # and 1 (-4), but the ground state puts four electrons in the two bonding
    # orbitals (-12) and two in orbitals 0 and 1 (-2). Spin-free, so only the
    # Sz = 0 block (1225 determinants) is solved, iteratively.
    op = {}
    for s in (0, 1):
        for p in (0, 1):
            op[((2 * p + s, 1), (2 * p + s, 0))] = -1.0
        for a, b in ((2, 3), (4, 5)):
            op[((2 * a + s, 1), (2 * b + s, 0))] = -3.0
            op[((2 * b + s, 1), (2 * a + s, 0))] = -3.0
    report = _detspace.solve_sector(op, 14, 6)
    assert [(b["determinants"], b["solver"]) for b in report["blocks"]] == [(1225, "iterative")]
    assert report["energy"] == pytest.approx(-14.0, abs=1e-10)
    assert fci_energy(op, 14, 6) == report["energy"]


@pytest.mark.parametrize("n, n_elec, real, size, solver", [
    (12, 5, True, 792, "dense"),
    (14, 4, True, 1001, "iterative"),
    (12, 4, False, 495, "dense"),
    (12, 5, False, 792, "iterative"),
])
def test_solver_chosen_by_block_size(n, n_elec, real, size, solver):
    # Up to 1000 determinants (500 complex) the block is diagonalised densely.
    op = _spin_mixing(n, n + n_elec, real)
    report = _detspace.solve_sector(op, n, n_elec)
    assert [(b["determinants"], b["solver"]) for b in report["blocks"]] == [(size, solver)]
    block = report["blocks"][0]
    if solver == "iterative":
        assert 0 < block["iterations"] and block["residual"] <= block["tolerance"]
    assert report["energy"] == pytest.approx(sector_lowest(op, n, n_elec), abs=1e-9)


@pytest.mark.parametrize("n, seed, real, today", [
    (12, 17, False, 87), (13, 21, False, 66), (14, 3, False, 81),
    (13, 21, True, 60), (14, 3, True, 70),
])
def test_iterative_search_takes_about_the_iterations_it_took(n, seed, real, today):
    # Iteration counts are deterministic; a fault that still converges shows
    # here first (a Rayleigh matrix whose lower triangle is not conjugated
    # took 210 to 240 iterations on the complex cases).
    op = _spin_mixing(n, seed, real)
    (block,) = _detspace.solve_sector(op, n, 5)["blocks"]
    assert block["solver"] == "iterative"
    assert 0 < block["iterations"] <= 1.25 * today


@pytest.mark.parametrize("real", [True, False], ids=["real", "complex"])
def test_failed_iteration_falls_back_to_the_dense_solve(real):
    op = _spin_mixing(13, 21, real)
    report = _detspace.solve_sector(op, 13, 5, max_iterations=1)
    (block,) = report["blocks"]
    assert (block["determinants"], block["solver"], block["iterations"]) == (1287, "dense after iterative", 1)
    assert block["residual"] > block["tolerance"]
    assert report["energy"] == pytest.approx(sector_lowest(op, 13, 5), abs=1e-9)


def test_failed_iteration_beyond_the_dense_limit_names_the_block():
    op = _spin_mixing(16, 3, True)
    with pytest.raises(RuntimeError) as info:
        _detspace.solve_sector(op, 16, 8, max_iterations=2)
    message = str(info.value)
    for part in ["8 electrons on 16 spin-orbitals", "0, 1, 2, 3, 4, 5, 6, 7, 8 spin-up",
                 "(12870 determinants)", "residual", "tolerance", "after 2 iterations"]:
        assert part in message


# ---------------------------------------------------------------------------
# Scales far from one: the answer is the scale times the answer at scale one

def _sz_conserving(seed):
    """(op, n, n_elec): a random Hermitian one- and two-body operator that
    keeps the spin projection but not the total spin, so its lowest state may
    lie in any spin block."""
    rng = random.Random(seed)
    n = rng.choice((4, 6, 8))
    n_elec = rng.randrange(1, n)
    op = {}
    while len(op) < 16:
        body = rng.choice((1, 2))
        cre = [rng.randrange(n) for _ in range(body)]
        ann = [rng.randrange(n) for _ in range(body)]
        if sum(p % 2 for p in cre) != sum(q % 2 for q in ann):
            continue
        term = tuple((p, 1) for p in cre) + tuple((q, 0) for q in ann)
        c = rng.uniform(-1, 1)
        op[term] = op.get(term, 0) + c
        op[adjoint_term(term)] = op.get(adjoint_term(term), 0) + c
    return op, n, n_elec


SCALE_CASES = {
    # n_0 n_2 (both spin up): its -1 lies in the Sz = 1 block only
    "pair of spin-up electrons": ({((0, 1), (2, 1), (2, 0), (0, 0)): -1.0}, 4, 2),
    "hopping": ({((3, 1), (2, 0)): 1.0, ((2, 1), (3, 0)): 1.0}, 4, 1),
    **{f"spin-conserving {seed}": _sz_conserving(seed) for seed in range(8)},
}
SCALES = [1e-300, 1e-200, 1e-100, 1e-30, 1e-11, 1e11, 1e30, 1e100, 1e160, 1e300]


@functools.lru_cache(maxsize=None)
def _unit_scale_lowest(name):
    op, n, n_elec = SCALE_CASES[name]
    return lowest_eigenvalue(fock_matrix(op, n, sector(n, n_elec)))


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("name", SCALE_CASES)
def test_extreme_scales_on_dense_blocks(name, scale):
    op, n, n_elec = SCALE_CASES[name]
    expected = scale * _unit_scale_lowest(name)
    got = fci_energy({t: scale * c for t, c in op.items()}, n, n_elec)
    assert got == pytest.approx(expected, rel=1e-9, abs=0)


@pytest.mark.parametrize("scale", [1e-250, 1e250])
def test_extreme_scales_on_an_iterative_block(scale):
    op = _spin_mixing(13, 21, True)
    expected = scale * lowest_eigenvalue(fock_matrix(op, 13, sector(13, 5)))
    report = _detspace.solve_sector({t: scale * c for t, c in op.items()}, 13, 5)
    (block,) = report["blocks"]
    assert block["solver"] == "iterative"
    # the record is in the operator's own units
    assert 0 < block["residual"] <= block["tolerance"] < 1e-6 * scale
    assert report["energy"] == pytest.approx(expected, rel=1e-9, abs=0)


@pytest.mark.parametrize("ground_dominates", [True, False], ids=["ground", "diagonal"])
def test_iterative_tolerance_is_relative_to_the_operator_scale(ground_dominates):
    # The search of a block above the dense limit (1287 determinants) stops
    # at a residual of 1e-10 times the operator's scale there: the larger of
    # its largest diagonal element and the norm of H x, the ground energy's
    # size for the unit estimate x. The record says so in the operator's own
    # units at every scale, whichever of the two is the larger.
    op = _spin_mixing(13, 21, True)
    if not ground_dominates:
        # a spin-orbital the ground state leaves empty, far up
        op[((12, 1), (12, 0))] = op.get(((12, 1), (12, 0)), 0) + 60.0
    matrix = fock_matrix(op, 13, sector(13, 5))
    exact = lowest_eigenvalue(matrix)
    diagonal = float(np.abs(matrix.diagonal().real).max())
    assert (abs(exact) > diagonal) == ground_dominates
    for scale in (1.0, 3e-7, 7e5):
        report = _detspace.solve_sector({t: scale * c for t, c in op.items()}, 13, 5)
        (block,) = report["blocks"]
        assert block["solver"] == "iterative"
        assert block["tolerance"] == pytest.approx(1e-10 * scale * max(diagonal, abs(exact)), rel=1e-9)
        assert 0 < block["residual"] <= block["tolerance"]


def test_answer_beyond_the_double_range():
    op = {((0, 1), (0, 0)): -1e308, ((2, 1), (2, 0)): -1e308}
    assert fci_energy(op, 4, 1) == -1e308
    with pytest.raises(OverflowError, match="2 electrons on 4 spin-orbitals, about -2e[+]308"):
        fci_energy(op, 4, 2)


# ---------------------------------------------------------------------------
# The spin-scalar shortcut: an operator that commutes with S+ has a lowest
# multiplet reaching the smallest |Sz|, so that block alone is solved; a
# spin-breaking term, however small, must bring every block back.

def _minus_total_spin_squared(n_orb):
    """-S^2 = -(S- S+ + Sz^2 + Sz) on n_orb orbitals (2k spin up, 2k+1 down):
    its lowest states have the highest total spin."""
    op = {}

    def add(term, c):
        op[term] = op.get(term, 0.0) + c

    for k in range(n_orb):
        for l in range(n_orb):
            add(((2 * k + 1, 1), (2 * k, 0), (2 * l, 1), (2 * l + 1, 0)), -1.0)
    sz = [(((p, 1), (p, 0)), 0.5 if p % 2 == 0 else -0.5) for p in range(2 * n_orb)]
    for a, ca in sz:
        add(a, -ca)
        for b, cb in sz:
            add(a + b, -ca * cb)
    return op


@pytest.mark.parametrize("n_orb, n_elec, breaking", [
    (4, 4, 0),  # quintet; n of spin-orbital 0 (up) lowers Sz = 2 most
    (4, 3, 1),  # quartet; spin-orbital 1 (down) lowers Sz = -3/2 most
    (3, 2, 4),  # triplet; spin-orbital 4 (up) lowers Sz = 1 most
])
def test_spin_breaking_term_of_1e_8_searches_every_block(n_orb, n_elec, breaking):
    # A high-spin ground multiplet plus a spin-free one-body part: a spin
    # scalar. A term of 1e-8 on one spin-orbital splits the multiplet by a
    # few 1e-9 and puts the lowest state at |Sz| > 0, outside the block the
    # shortcut would solve; only a shortcut that tells 1e-8 from rounding
    # residue gets the lowest state over all blocks to 1e-12.
    rng = np.random.default_rng(n_orb + n_elec)
    h = rng.uniform(-0.3, 0.3, (n_orb, n_orb))
    op = _minus_total_spin_squared(n_orb)
    for p in range(n_orb):
        for q in range(n_orb):
            for s in (0, 1):
                term = ((2 * p + s, 1), (2 * q + s, 0))
                op[term] = op.get(term, 0.0) + (h[p, q] + h[q, p]) / 2
    n = 2 * n_orb
    smallest = (n_elec + 1) // 2  # spin-up electrons at the smallest |Sz|
    assert [b["up_counts"] for b in _detspace.solve_sector(op, n, n_elec)["blocks"]] == [[smallest]]

    op[((breaking, 1), (breaking, 0))] += -1e-8
    dets = sector(n, n_elec)
    exact = lowest_eigenvalue(fock_matrix(op, n, dets))
    shortcut_block = [d for d in dets if bin(d & int("01" * n, 2)).count("1") == smallest]
    assert lowest_eigenvalue(fock_matrix(op, n, shortcut_block)) - exact > 1e-9
    assert fci_energy(op, n, n_elec) == pytest.approx(exact, abs=1e-12)

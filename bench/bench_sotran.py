"""Benchmarks of the projective eigensolver sotran.

    PYTHONPATH=src python3 bench/bench_sotran.py [--of-limit DIM]

1. Sector matrices: the native builder (`_sector_matrix`, used by the solve)
   against OpenFermion's get_number_preserving_sparse_operator, for the
   Hamiltonian and for every generator of the unitary "sd" pool. OpenFermion is
   timed only for sectors up to --of-limit determinants (default 1001).
2. Unitary "sd" solves (res_tol 1e-6, the registry's 100 iterations) on
   growing full-space problems, with the time split into the active
   Hamiltonian and orbital energies, the Hamiltonian's sector matrix, the pool
   pass (generators and their matrices) and the iterations (factor
   applications, the products with H and DIIS, all native).

Problem building (PySCF integrals) is not timed. One thread for NumPy/SciPy.
"""

from __future__ import annotations

import argparse
import time
import warnings

import _bench
from _bench import timed

_bench.set_threads(1)
_bench.use_tree()

from openfermion import hermitian_conjugated  # noqa: E402
from openfermion.linalg import get_number_preserving_sparse_operator  # noqa: E402

from tesvar.core.analysis import fci_energy  # noqa: E402
from tesvar.methods import sotran  # noqa: E402

from _problems import problem  # noqa: E402


def chain(n, bond=1.0, atom="H"):
    return tuple((atom, (0.0, 0.0, bond * i)) for i in range(n))


LIH = (("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.595)))
H2O = (("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.757, 0.587)), ("H", (0.0, -0.757, 0.587)))
BEH2 = (("Be", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.326)), ("H", (0.0, 0.0, -1.326)))

# name, atoms, basis
CASES = [
    ("H4 chain 1.0 Å", chain(4), "sto-3g"),
    ("LiH 1.595 Å", LIH, "sto-3g"),
    ("H6 chain 1.0 Å", chain(6), "sto-3g"),
    ("H2O", H2O, "sto-3g"),
    ("BeH2 1.326 Å", BEH2, "sto-3g"),
    ("H8 chain 1.0 Å", chain(8), "sto-3g"),
    ("N2 1.098 Å", (("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.098))), "sto-3g"),
    ("H10 chain 1.0 Å", chain(10), "sto-3g"),
]


def of_matrix(op, n_so, n_elec):
    ref = [i < n_elec for i in range(n_so)]
    return get_number_preserving_sparse_operator(op, n_so, n_elec, spin_preserving=False,
                                                 reference_determinant=ref)


def generators(n_so, n_elec):
    out = []
    for occ, vir in sotran._enumerate_pool(n_so, n_elec, "sd"):
        tau = sotran._tau_operator(occ, vir)
        out.append(tau - hermitian_conjugated(tau))
    return out


def matrices(prob, of_limit):
    H_active, n_so, n_elec = sotran._active_hamiltonian(prob)
    op = sotran._as_fermion_operator(H_active)
    mine, t_h = timed(sotran._sector_matrix, op, n_so, n_elec)
    gens = generators(n_so, n_elec)
    _, t_g = timed(lambda: [sotran._sector_matrix(g, n_so, n_elec) for g in gens])
    row = {"dim": mine.shape[0], "terms": len(op.terms), "gens": len(gens),
           "h_native": t_h, "g_native": t_g, "h_of": None, "g_of": None}
    if mine.shape[0] <= of_limit:
        ref, row["h_of"] = timed(of_matrix, op, n_so, n_elec)
        row["max_diff"] = abs(ref - mine).max()
        _, row["g_of"] = timed(lambda: [of_matrix(g, n_so, n_elec) for g in gens])
    return row


class Stopwatch:
    """Wraps module collaborators (looked up at call time) to total their time."""

    def __init__(self, names):
        self.total = dict.fromkeys(names, 0.0)
        self.saved = {n: getattr(sotran, n) for n in names}

    def __enter__(self):
        for name, fn in self.saved.items():
            def wrapped(*a, _fn=fn, _name=name, **kw):
                t0 = time.perf_counter()
                try:
                    return _fn(*a, **kw)
                finally:
                    self.total[_name] += time.perf_counter() - t0
            setattr(sotran, name, wrapped)
        return self

    def __exit__(self, *exc):
        for name, fn in self.saved.items():
            setattr(sotran, name, fn)


def solve(prob):
    names = ["_active_hamiltonian", "_active_orbital_energies", "_as_fermion_operator",
             "_tau_operator"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with Stopwatch(names) as sw:
            (energy, it, res), total = timed(sotran._numpy_reference_sotran, prob, hermitian=True,
                                             pool_kind="sd", max_iter=100, res_tol=1e-6)
    return energy, it, res, total, sw.total, [str(w.message) for w in caught]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--of-limit", type=int, default=1001)
    ap.add_argument("--cases", default=",".join(str(i) for i in range(len(CASES))))
    args = ap.parse_args(argv)
    chosen = [CASES[int(i)] for i in args.cases.split(",")]

    solve(problem(chain(2)))  # imports out of the timings
    print("## Sector matrices: native builder against OpenFermion\n")
    print("| system | spin-orbitals / electrons | determinants | H terms | H native (s) | "
          "H OpenFermion (s) | generators | generators native (s) | generators OpenFermion (s) "
          "| max difference |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    probs = []
    for name, atoms, basis in chosen:
        prob = problem(atoms, basis)
        probs.append((name, prob))
        r = matrices(prob, args.of_limit)
        fmt = lambda x: "—" if x is None else f"{x:.3f}"  # noqa: E731
        print(f"| {name} | {2 * prob.n_orb} / {prob.n_elec} | {r['dim']} | {r['terms']} | "
              f"{r['h_native']:.3f} | {fmt(r['h_of'])} | {r['gens']} | {r['g_native']:.3f} | "
              f"{fmt(r['g_of'])} | {r.get('max_diff', float('nan')):.1e} |", flush=True)

    print("\n## Unitary \"sd\" solves (res_tol 1e-6)\n")
    print("| system | determinants | generators | iterations | E − E_exact (mEh) | "
          "total (s) | active H, eps, operator conversion (s) | H matrix (s) | "
          "generators and their matrices (s) | iterations (s) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, prob in probs:
        H_active, n_so, n_elec = sotran._active_hamiltonian(prob)
        exact = fci_energy(H_active, n_so, n_elec)
        n_gen = sum(1 for _ in sotran._enumerate_pool(n_so, n_elec, "sd"))
        energy, it, res, total, parts, warns = solve(prob)
        setup = (parts["_active_hamiltonian"] + parts["_active_orbital_energies"]
                 + parts["_as_fermion_operator"])
        # The matrices are built inside the solve; time the same builds apart
        # (the H matrix timing includes its handover to SciPy, which the solve
        # does not make, so it is an upper bound).
        op = sotran._as_fermion_operator(H_active)
        H, t_h = timed(sotran._sector_matrix, op, n_so, n_elec)
        dim = H.shape[0]
        del H
        _, t_g = timed(lambda: [sotran._sector_matrix(g, n_so, n_elec)
                                for g in generators(n_so, n_elec)])
        rest = max(total - setup - t_h - t_g, 0.0)
        note = " (not converged)" if warns else ""
        print(f"| {name} | {dim} | {n_gen} | {it}{note} | {(energy - exact) * 1e3:+.4f} | "
              f"{total:.2f} | {setup:.2f} | {t_h:.2f} | {t_g:.2f} | {rest:.2f} |", flush=True)


if __name__ == "__main__":
    main()

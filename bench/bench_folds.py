#!/usr/bin/env python3
"""Time pardine and dalvene on H2O/STO-3G (2 core, active 6e/4o, 1 external
virtual) on the reference and CPU backends, and split each run into its parts.

Usage: OMP_NUM_THREADS=1 PYTHONPATH=src python3 bench/bench_folds.py [--backends cpu,openfermion]
       [--dalvene-max-iter N] [--system h2o|lih] [--cases pardine,seed,iterate] [--repeat N]

--system lih runs LiH/STO-3G instead (Li 1s frozen, active 2e/3o, 2 external
virtuals). --repeat N runs each case N times in this process and prints the
min/median/max wall time; the first run of a process also pays one-time
imports (OpenFermion, PySCF's coupled-cluster code), so with N > 1 the first
run is reported apart and left out of the spread.

Every collaborator a run calls (amplitudes, pool, backend operations, the
projector, the eigen solvers) is wrapped by a timer; the table gives the total
per part, so the share of the wall time each takes is visible.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
import warnings
from types import SimpleNamespace

import _bench

_bench.use_tree("src")

H2O = [("O", (0.0, 0.0, 0.1173)), ("H", (0.0, 0.7572, -0.4692)), ("H", (0.0, -0.7572, -0.4692))]
LIH = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.595))]
# system -> (label, atoms, n_act, n_act_elec)
SYSTEMS = {"h2o": ("H2O/STO-3G", H2O, 4, 6), "lih": ("LiH/STO-3G", LIH, 3, 2)}


class TimedBackend:
    def __init__(self, inner, timers):
        self._inner, self._t, self.name = inner, timers, inner.name

    def __getattr__(self, op):
        return self._t.wrap(f"backend.{op}", getattr(self._inner, op))


def build(system="h2o"):
    from tesvar.core.hamiltonian import build_problem
    from tesvar.input.keywords import Calculation

    _, atoms, n_act, n_act_elec = SYSTEMS[system]
    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1},
                                  {"basis": "sto-3g", "orbital_opt": False, "active_space": "manual",
                                   "n_act": n_act, "n_act_elec": n_act_elec}, {}).rem
    return rem, build_problem(SimpleNamespace(rem=rem, molecule={"atoms": atoms}))


def patch(monkey, module, name, timers, label=None):
    fn = getattr(module, name)
    monkey.append((module, name, fn))
    setattr(module, name, timers.wrap(label or name, fn))


def run(method, backend_name, rem, prob, options, dalvene_max_iter):
    import scipy.sparse.linalg
    import numpy
    import openfermion.linalg
    from tesvar.methods import dalvene, pardine
    from tesvar import registry
    import tesvar.core.amplitudes as amplitudes

    timers = _bench.Clock()
    monkey = []
    mod = pardine if method == "pardine" else dalvene
    for name in ("downfold_to_active",):
        patch(monkey, mod, name, timers)
    if method == "pardine":
        patch(monkey, mod, "compute_t2", timers)
        patch(monkey, openfermion.linalg, "get_number_preserving_sparse_operator", timers, "sector matrix")
        patch(monkey, numpy.linalg, "eigvals", timers, "dense eigvals")
        patch(monkey, scipy.sparse.linalg, "eigs", timers, "eigs")
        patch(monkey, mod, "_nonhermiticity_l1", timers)
    else:
        patch(monkey, mod, "screened_doubles_pool", timers)
        patch(monkey, amplitudes, "compute_t2", timers, "compute_t2 (seeds)")
        patch(monkey, mod, "fci_energy", timers)
        if dalvene_max_iter is not None:
            solve = mod._projective_solve
            monkey.append((mod, "_projective_solve", solve))
            mod._projective_solve = lambda *a, **k: solve(*a, max_iter=dalvene_max_iter, **k)
    backend = TimedBackend(registry.backend_class(backend_name)(), timers)
    opts = dict(rem)
    opts.update(options)
    t = time.perf_counter()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = registry.method_class(method)(opts).run(prob, backend)
    finally:
        for module, name, fn in reversed(monkey):
            setattr(module, name, fn)
    wall = time.perf_counter() - t
    return result, wall, timers, [str(w.message) for w in caught]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--backends", default="cpu,openfermion")
    ap.add_argument("--dalvene-max-iter", type=int, default=None,
                    help="cap the residual iteration (default: the method's 50)")
    ap.add_argument("--system", choices=sorted(SYSTEMS), default="h2o")
    ap.add_argument("--cases", default="pardine,seed,iterate")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args(argv)
    rem, prob = build(args.system)
    print(f"{SYSTEMS[args.system][0]}: core {prob.n_core}, active ({prob.n_act_elec}e, {prob.n_act}o), "
          f"{prob.n_vir} external virtual; E_RHF {prob.e_ref:.8f}")
    cases = {
        "pardine": ("pardine", {"ccsd_n_comm": 2, "ccsd_max_body": 2},
                    "registry defaults (n_comm 2, max_body 2)"),
        "seed": ("dalvene", {"dalvene_residual_tol": 0.0}, "seed only (no residual iteration)"),
        "iterate": ("dalvene", {}, "registry defaults (residual tol 1e-6)"),
    }
    for backend_name in args.backends.split(","):
        for case in args.cases.split(","):
            method, options, label = cases[case]
            walls = []
            for _ in range(args.repeat):
                result, wall, timers, caught = run(method, backend_name, rem, prob, options,
                                                   args.dalvene_max_iter)
                walls.append(wall)
            if args.repeat > 1:
                rest = walls[1:]
                print(f"\n{method} on {backend_name}, {label}: first run {walls[0]:.2f} s; "
                      f"runs 2-{args.repeat}: min {min(rest):.2f} median {statistics.median(rest):.2f} "
                      f"max {max(rest):.2f} s ({', '.join(f'{w:.2f}' for w in rest)}); "
                      "the table below is the last run")
            obs = result.observables
            extra = ""
            if method == "dalvene":
                extra = (f"; {obs['n_amplitudes']} amplitudes, {obs['projective_iterations']} iterations, "
                         f"final residual {obs['final_residual']}")
            print(f"\n### {method} on {backend_name}: {label}\n")
            print(f"energy {result.energy:.8f} Eh, wall {wall:.2f} s{extra}")
            for w in caught:
                print(f"warning: {w}")
            print("\n| part | calls | seconds | share |\n|---|---|---|---|")
            for name, secs in sorted(timers.spent.items(), key=lambda kv: -kv[1]):
                print(f"| {name} | {timers.calls[name]} | {secs:.3f} | {100 * secs / wall:.0f} % |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()

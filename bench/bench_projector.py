"""Speed of the active-space projector on a large operator.

An operator of 10^5 random number-conserving terms (one- to three-body, canonical
normal order, complex coefficients) on 20 spin-orbitals: 2 core, 4 active and
4 virtual spatial orbitals, 8 electrons. Prints a table of best-of-N wall times.

    PYTHONPATH=src python3 bench/bench_projector.py [n_terms]
"""

from __future__ import annotations

import random
import sys
from types import SimpleNamespace

import _bench
from _bench import best_time as best_of

_bench.use_tree("src")

from tesvar.downfold import majorana as mj  # noqa: E402
from tesvar.downfold.projector import downfold_to_active  # noqa: E402

N_SO = 20
PROBLEM = SimpleNamespace(n_core=2, n_act=4, occupied=set(range(8)))


def random_operator(n_terms, seed=2026):
    rng = random.Random(seed)
    op = {(): complex(-50.0)}
    while len(op) < n_terms:
        body = rng.choice((1, 2, 2, 3, 3, 3))
        cre = sorted(rng.sample(range(N_SO), body), reverse=True)
        ann = sorted(rng.sample(range(N_SO), body), reverse=True)
        term = tuple((p, 1) for p in cre) + tuple((p, 0) for p in ann)
        op[term] = complex(rng.gauss(0, 0.1), rng.gauss(0, 0.01))
    return op


def main():
    n_terms = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    op = random_operator(n_terms)
    rows = []

    t, active = best_of(lambda: downfold_to_active(op, PROBLEM), 5)
    rows.append(("downfold_to_active (native)", len(op), t, len(active)))

    t, maj = best_of(lambda: mj.expand_to_majorana(op), 3)
    rows.append(("expand_to_majorana", len(op), t, len(maj)))
    t, act = best_of(lambda: mj.downfold(maj, PROBLEM.n_core, PROBLEM.n_act, PROBLEM.occupied), 3)
    rows.append(("downfold (of the expansion)", len(maj), t, len(act)))
    t, back = best_of(lambda: mj.majorana_to_fermion(act, PROBLEM.n_act), 1)
    rows.append(("majorana_to_fermion (OpenFermion)", len(act), t, len(back)))

    # The two routes agree, up to OpenFermion deleting coefficients below 1e-8.
    diff = max(abs(active.get(k, 0) - back.get(k, 0)) for k in set(active) | set(back))

    print(f"{'stage':<36}{'input':>10}{'seconds':>10}{'output':>10}")
    for name, n_in, sec, n_out in rows:
        print(f"{name:<36}{n_in:>10}{sec:>10.3f}{n_out:>10}")
    print(f"largest difference native vs three steps: {diff:.1e}")


if __name__ == "__main__":
    main()

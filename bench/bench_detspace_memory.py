"""The exact solver's memory estimate against the memory its solves take.

    PYTHONPATH=src python3 bench/bench_detspace_memory.py [--skip-n2]

Each solve runs in a fresh child process (spawned, not forked: a fork's
child would reuse the parent's freed memory unseen): a tiny solve of the same kind first (so
the code it runs is paged in), then the peak resident size is reset
(/proc/self/clear_refs) and the block solved; its growth is set beside the
bytes the guard reckoned for the block (the 'memory' of solve_sector's
record). Random spin-mixing operators (one block per sector) run the
iteration past a full subspace, the guard's worst case; the N2/6-31G
(10e,13o) window converges before its subspace fills.
"""

from __future__ import annotations

import multiprocessing as mp
import sys

import _bench

_bench.set_threads("1")
_bench.use_tree()

import numpy as np  # noqa: E402

from tesvar.core import _detspace  # noqa: E402
from _oracles import random_hermitian  # noqa: E402


def _spin_mixing(n, seed, real):
    """Random one- and two-body Hermitian operator plus a spin-flip hopping."""
    op = random_hermitian(np.random.default_rng(seed), n, 60, 2, real)
    for term in (((0, 1), (1, 0)), ((1, 1), (0, 0))):
        op[term] = op.get(term, 0) + 0.3
    return op


def _n2_window():
    from pyscf import ao2mo, gto, mcscf, scf

    from tesvar.core.hamiltonian import spin_orbital_terms

    mf = scf.RHF(gto.M(atom="N 0 0 0; N 0 0 1.098", basis="6-31g", verbose=0)).run()
    cas = mcscf.CASCI(mf, 13, 10)
    cas.ncore = 2
    h1, e_core = cas.get_h1eff()
    return spin_orbital_terms(h1, ao2mo.restore(1, cas.get_h2eff(), 13), e_core)


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise RuntimeError(key)


def _measure(conn, op, n, n_elec):
    small = {t: c for t, c in op.items() if all(p < 6 for p, _ in t)}
    _detspace.solve_sector(small or {((0, 1), (0, 0)): 1.0}, 6, 3)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = _status("VmRSS:")
    (block,) = _detspace.solve_sector(op, n, n_elec)["blocks"]
    conn.send((block, _status("VmHWM:") - base))
    conn.close()


def _in_child(op, n, n_elec):
    ctx = mp.get_context("spawn")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_measure, args=(child, op, n, n_elec))
    proc.start()
    out = parent.recv()
    proc.join()
    return out


def main():
    cases = [(f"random {n} spin-orbitals, {ne} electrons", _spin_mixing(n, 1, real), n, ne)
             for n, ne, reals in ((12, 5, [True]), (12, 4, [False]), (20, 8, [True, False]),
                                  (22, 9, [True, False]))
             for real in reals]
    if "--skip-n2" not in sys.argv:
        cases.append(("N2/6-31G (10e,13o) window", _n2_window(), 26, 10))
    print("| operator | determinants | coefficients | solver | iterations | estimate MiB "
          "| growth MiB | estimate / growth |")
    print("|---|---|---|---|---|---|---|---|")
    for name, op, n, n_elec in cases:
        block, growth = _in_child(op, n, n_elec)
        real = all(complex(c).imag == 0 for c in op.values())
        print(f"| {name} | {block['determinants']} | {'real' if real else 'complex'} "
              f"| {block['solver']} | {block['iterations']} | {block['memory'] / 2 ** 20:.2f} "
              f"| {growth / 2 ** 20:.2f} | {block['memory'] / growth:.3f} |", flush=True)


if __name__ == "__main__":
    main()

"""Memory the exact solver takes on a large operator and a small block: the
spin-symmetry check against the block's own estimate.

    PYTHONPATH=src python3 bench/bench_detspace_spin_check.py

Two operators on 36 spin-orbitals with one electron, so that the block is
tiny and nearly all the solve takes is what the check whether the operator
commutes with S+ holds: the N2/6-31G Hamiltonian on all 18 orbitals (the
terms as `spin_orbital_terms` writes them from PySCF's integrals; its
commutator weight, 1.4e-11, is above the check's tolerance of 6.25e-12 at
its scale, so the check may stop early) and a random spin-free operator of
about as many terms (`spin_free` of the tests; it commutes, so the check runs
to the end). Each solve runs in a fresh spawned child;
after a tiny solve (so the code is paged in) the peak resident size is reset
(/proc/self/clear_refs) and the solve's growth read from VmHWM.
"""

from __future__ import annotations

import multiprocessing as mp
import time

import _bench

_bench.set_threads("1")
_bench.use_tree()

from tesvar.core import _detspace  # noqa: E402
from _oracles import spin_free  # noqa: E402


def _n2_full():
    from pyscf import ao2mo, gto, scf

    from tesvar.core.hamiltonian import spin_orbital_terms

    mol = gto.M(atom="N 0 0 0; N 0 0 1.098", basis="6-31g", verbose=0)
    mf = scf.RHF(mol).run()
    c = mf.mo_coeff
    h1 = c.T @ mf.get_hcore() @ c
    eri = ao2mo.restore(1, ao2mo.kernel(mol, c), c.shape[1])
    return spin_orbital_terms(h1, eri, mol.energy_nuc()), 2 * c.shape[1]


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise RuntimeError(key)


def _measure(conn, op, n, n_elec):
    _detspace.solve_sector({((0, 1), (0, 0)): 1.0, ((2, 1), (2, 0)): 0.5}, 6, 1)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = _status("VmRSS:")
    t0 = time.perf_counter()
    report = _detspace.solve_sector(op, n, n_elec)
    seconds = time.perf_counter() - t0
    conn.send((report, _status("VmHWM:") - base, seconds))
    conn.close()


def _in_child(op, n, n_elec):
    ctx = mp.get_context("spawn")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=_measure, args=(child, op, n, n_elec))
    proc.start()
    out = parent.recv()
    proc.join()
    return out


def main(runs=3):
    n2, n = _n2_full()
    cases = [("N2/6-31G", n2), ("spin-free random", spin_free(n // 2, 9000, 5)[0])]
    print("| operator | terms | blocks | largest estimate MiB | growth MiB | seconds |")
    print("|---|---|---|---|---|---|")
    for name, op in cases:
        got = [_in_child(op, n, 1) for _ in range(runs)]
        report = got[0][0]
        estimate = max(b["memory"] for b in report["blocks"])
        growth = sorted(g / 2 ** 20 for _, g, _ in got)
        seconds = sorted(s for _, _, s in got)
        print(f"| {name} | {len(op)} | {len(report['blocks'])} | {estimate / 2 ** 20:.2f} "
              f"| {growth[0]:.1f}-{growth[-1]:.1f} | {seconds[0]:.3f}-{seconds[-1]:.3f} |", flush=True)


if __name__ == "__main__":
    main()

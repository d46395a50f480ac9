"""The (10e,16o) N2/cc-pVDZ window: the sector solve beside PySCF, and the
folded operator of one vesk rotation checked block by block against SciPy.

    PYTHONPATH=src python3 bench/bench_detspace_window.py [--skip-pyscf] [--eigsh-max N]

1. Bare window (RHF orbitals, 2 frozen core orbitals, PySCF's CASCI
   integrals): fci_energy against PySCF's direct_spin1 on the same integrals,
   solve step only, one after the other in this run, each in a child process
   so that its peak memory is its own. One thread each.
2. Folded operator: the input below run through the command-line driver with
   the vesk method's exact solver replaced by a recorder; the recorded
   operator is solved with solve_sector (a record per spin block), and every
   block of up to --eigsh-max determinants is solved again by SciPy's eigsh
   on a sparse matrix built here, term by term, independently of the engine.
"""

from __future__ import annotations

import contextlib
import io
import itertools
import os
import resource
import sys
import tempfile

import _bench

_bench.set_threads("1")
_bench.use_tree()

import multiprocessing as mp  # noqa: E402

import numpy as np  # noqa: E402

N2 = "N 0 0 0; N 0 0 1.098"
INPUT = """$molecule
0 1
N 0.000 0.000 0.000
N 0.000 0.000 1.098
$end

$rem
method        vesk
backend       cpu
basis         cc-pvdz
active_space  manual
n_act         16
n_act_elec    10
orbital_opt   false
n_generators  1
$end
"""


def _window():
    from pyscf import ao2mo, gto, mcscf, scf

    mol = gto.M(atom=N2, basis="cc-pvdz", verbose=0)
    mf = scf.RHF(mol).run()
    cas = mcscf.CASCI(mf, 16, 10)
    cas.ncore = 2
    h1, e_core = cas.get_h1eff()
    eri = ao2mo.restore(1, cas.get_h2eff(), 16)
    return h1, eri, e_core


def _in_child(fn, args):
    """fn(*args) in a forked process: (result, seconds, peak RSS growth in bytes)."""
    def run(conn):
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out, dt = _bench.timed(fn, *args)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        conn.send((out, dt, (peak - base) * 1024))
        conn.close()

    ctx = mp.get_context("fork")
    parent, child = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=run, args=(child,))
    proc.start()
    out = parent.recv()
    proc.join()
    return out


def _pyscf_solve(h1, eri, e_core):
    from pyscf import fci

    return float(fci.direct_spin1.kernel(h1, eri, 16, 10, ecore=e_core, conv_tol=1e-12)[0])


def _tesvar_solve(op):
    from tesvar.core.analysis import fci_energy

    return fci_energy(op, 32, 10)


def bench_bare(skip_pyscf):
    from math import comb

    from tesvar.core.hamiltonian import spin_orbital_terms

    h1, eri, e_core = _window()
    op = spin_orbital_terms(h1, eri, e_core)
    vec = comb(16, 5) ** 2 * 8  # bytes of one Sz = 0 vector
    print("\n## Bare window, solve step only\n")
    print(f"{len(op)} terms; Sz = 0 block {comb(16, 5) ** 2} determinants "
          f"({vec / 2 ** 20:.0f} MiB per vector)\n")
    print("| solver | seconds | energy (Eh) | peak memory growth GiB | in vectors |")
    print("|---|---|---|---|---|")
    e, t, mem = _in_child(_tesvar_solve, (op,))
    print(f"| tesvar fci_energy | {t:.1f} | {e:.8f} | {mem / 2 ** 30:.2f} | {mem / vec:.1f} |", flush=True)
    if not skip_pyscf:
        e_ref, t_ref, mem_ref = _in_child(_pyscf_solve, (h1, eri, e_core))
        print(f"| PySCF direct_spin1 | {t_ref:.1f} | {e_ref:.8f} | {mem_ref / 2 ** 30:.2f} "
              f"| {mem_ref / vec:.1f} |")
        print(f"\nratio {t / t_ref:.2f}, |dE| {abs(e - e_ref):.1e}")


def _block_dets(n_orb, n_up, n_down):
    """Determinants (bit 2i spin-up orbital i, bit 2i+1 spin-down) with these counts, ascending."""
    ups = [sum(1 << (2 * i) for i in c) for c in itertools.combinations(range(n_orb), n_up)]
    downs = [sum(1 << (2 * i + 1) for i in c) for c in itertools.combinations(range(n_orb), n_down)]
    return np.array(sorted(u | d for u in ups for d in downs), dtype=np.uint64)


def _block_matrix(op, dets):
    """Hermitian part of op on the given determinants, ladder by ladder with
    Jordan-Wigner signs (parity of the occupied spin-orbitals below)."""
    from scipy import sparse

    rows, cols, vals = [], [], []
    for term, c in op.items():
        x = dets.copy()
        alive = np.ones(len(x), bool)
        sign = np.ones(len(x))
        for p, action in reversed(term):
            bit = np.uint64(1 << p)
            occupied = (x & bit) != 0
            alive &= occupied if action == 0 else ~occupied
            sign *= 1.0 - 2.0 * (np.bitwise_count(x & np.uint64((1 << p) - 1)) & 1)
            x = x ^ bit
        src = np.nonzero(alive)[0]
        if len(src) == 0:
            continue
        y = x[src]
        pos = np.minimum(np.searchsorted(dets, y), len(dets) - 1)
        ok = dets[pos] == y
        rows.append(pos[ok])
        cols.append(src[ok])
        vals.append(c * sign[src][ok])
    m = sparse.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                          shape=(len(dets), len(dets)))
    return ((m + m.conj().T) * 0.5).tocsr()


def _folded_operator():
    """Run the input through the driver and keep the operator vesk hands to
    its exact solver."""
    import tesvar.methods.vesk as vesk
    from tesvar import driver

    seen = {}
    original = vesk.fci_energy

    def record(op, n_spinorb, n_elec):
        seen["op"] = dict(op.items())
        seen["n"], seen["n_elec"] = int(n_spinorb), int(n_elec)
        return 0.0

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "n2.in")
        with open(path, "w") as f:
            f.write(INPUT)
        vesk.fci_energy = record
        try:
            with contextlib.redirect_stdout(io.StringIO()):  # the driver prints its result
                driver.run_file(path)
        finally:
            vesk.fci_energy = original
    return seen["op"], seen["n"], seen["n_elec"]


def bench_folded(eigsh_max):
    from scipy.sparse.linalg import eigsh

    from tesvar.core import _detspace

    op, n, n_elec = _folded_operator()
    bodies = sorted({len(t) // 2 for t in op})
    print("\n## Folded operator after one vesk rotation\n")
    print(f"{len(op)} terms, body ranks {bodies}, {n} spin-orbitals, {n_elec} electrons\n")
    report, total = _bench.timed(_detspace.solve_sector, op, n, n_elec)
    print("| spin-up electrons | determinants | solver | iterations | residual / tolerance "
          "| tesvar energy (Eh) | eigsh energy (Eh) | abs dE |")
    print("|---|---|---|---|---|---|---|---|")
    for block in report["blocks"]:
        (n_up,) = block["up_counts"]
        ratio = block["residual"] / block["tolerance"] if block["tolerance"] else 0.0
        if block["determinants"] <= eigsh_max:
            dets = _block_dets(n // 2, n_up, n_elec - n_up)
            ref = float(eigsh(_block_matrix(op, dets), k=1, which="SA", tol=1e-12)[0][0])
            ref_s, err_s = f"{ref:.10f}", f"{abs(ref - block['energy']):.1e}"
        else:
            ref_s, err_s = "-", "-"
        print(f"| {n_up} | {block['determinants']} | {block['solver']} | {block['iterations']} "
              f"| {ratio:.2f} | {block['energy']:.10f} | {ref_s} | {err_s} |", flush=True)
    print(f"\nlowest {report['energy']:.10f} Eh; solve_sector took {total:.0f} s")


def main():
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--skip-pyscf", action="store_true")
    parser.add_argument("--skip-bare", action="store_true")
    parser.add_argument("--skip-folded", action="store_true")
    parser.add_argument("--eigsh-max", type=int, default=200_000,
                        help="largest block cross-checked with eigsh")
    args = parser.parse_args()
    if not args.skip_bare:
        bench_bare(args.skip_pyscf)
    if not args.skip_folded:
        bench_folded(args.eigsh_max)


if __name__ == "__main__":
    sys.exit(main())

"""Benchmarks of the determinant-space engine.

    PYTHONPATH=src python3 bench/bench_detspace.py [--threads N] [--budget SECONDS]

1. fci_energy against PySCF's FCI solver (direct_spin1) on the same two-body
   Hamiltonians; PySCF's thread count is set by --threads (default 1, the
   engine itself runs on one thread).
2. The largest active space whose lowest energy fci_energy finds within the
   budget (default 60 s) when the Hamiltonian carries three-body terms.
3. Dense against iterative sector solves around the size where they switch.
4. The rotated-state energy evaluator: time of one angle search's worth of
   evaluations (construction + 81 energies) for 4 to 13 orbitals, beside the
   full-Fock-space evaluation with OpenFermion and SciPy where that fits, and
   the time of one Heskin.optimal_theta call, which runs on this evaluator.
"""

from __future__ import annotations

import argparse
import math
import os
import sys

import _bench
from _bench import timed as _timed

_bench.use_tree("src")
# Thread pools read their size when NumPy and PySCF load, so set it first.
_bench.set_threads(sys.argv[sys.argv.index("--threads") + 1] if "--threads" in sys.argv else "1")

import numpy as np  # noqa: E402

from tesvar.core import _detspace  # noqa: E402
from tesvar.core.analysis import _as_fermion_operator, fci_energy  # noqa: E402
from tesvar.core.hamiltonian import spin_orbital_terms  # noqa: E402

H2O = "O 0 0 0; H 0 0.757 0.587; H 0 -0.757 0.587"
N2 = "N 0 0 0; N 0 0 1.098"


def _cas(atom, basis, n_core, n_act):
    """Active-space integrals (h1, eri, e_core, n_elec) on RHF orbitals."""
    from pyscf import ao2mo, gto, mcscf, scf

    mol = gto.M(atom=atom, basis=basis, verbose=0)
    mf = scf.RHF(mol).run()
    n_act = mol.nao_nr() - n_core if n_act is None else n_act
    n_elec = mol.nelectron - 2 * n_core
    cas = mcscf.CASCI(mf, n_act, n_elec)
    cas.ncore = n_core
    h1, e_core = cas.get_h1eff()
    eri = ao2mo.restore(1, cas.get_h2eff(), n_act)
    return h1, eri, e_core, n_elec



def bench_fci(rows):
    from pyscf import fci

    print("\n## fci_energy against PySCF FCI (direct_spin1)\n")
    print(f"PySCF threads: {os.environ['OMP_NUM_THREADS']}\n")
    print("| system | spin-orbitals | electrons | terms | tesvar s | PySCF s | ratio | |dE| |")
    print("|---|---|---|---|---|---|---|---|")
    for name, atom, basis, n_core, n_act in rows:
        h1, eri, e_core, n_elec = _cas(atom, basis, n_core, n_act)
        n = h1.shape[0]
        op = spin_orbital_terms(h1, eri, e_core)
        e_ref, t_ref = _timed(lambda: fci.direct_spin1.kernel(
            h1, eri, n, n_elec, ecore=e_core, conv_tol=1e-12)[0])
        e, t = _timed(lambda: fci_energy(op, 2 * n, n_elec))
        print(f"| {name} | {2 * n} | {n_elec} | {len(op)} | {t:.3f} | {t_ref:.3f} "
              f"| {t / t_ref:.2f} | {abs(e - e_ref):.1e} |", flush=True)


def _three_body_terms(rng, n_spinorb, count, scale):
    """Spin-conserving three-body terms and their adjoints."""
    terms = {}
    while len(terms) < 2 * count:
        idx = rng.choice(n_spinorb, size=6, replace=False)
        cre, ann = sorted(idx[:3], reverse=True), sorted(idx[3:], reverse=True)
        if sum(p % 2 for p in cre) != sum(p % 2 for p in ann):
            continue
        c = scale * rng.standard_normal()
        term = tuple((int(p), 1) for p in cre) + tuple((int(p), 0) for p in ann)
        adj = tuple((int(p), 1) for p in ann) + tuple((int(p), 0) for p in cre)
        terms[term] = terms.get(term, 0) + c
        terms[adj] = terms.get(adj, 0) + c
    return terms


def bench_three_body(budget):
    from math import comb

    print(f"\n## Largest active space with three-body terms (budget {budget:.0f} s)\n")
    print("N2/6-31G, 2 core orbitals, 10 active electrons; 200 random spin-conserving "
          "three-body terms (and adjoints) of size 1e-3 added, so the operator is no "
          "longer a spin scalar and every spin projection is searched.\n")
    print("| active orbitals | sector dimension | terms | seconds |")
    print("|---|---|---|---|")
    rng = np.random.default_rng(0)
    for n_act in range(6, 17):
        h1, eri, e_core, n_elec = _cas(N2, "6-31g", 2, n_act)
        op = spin_orbital_terms(h1, eri, e_core)
        op.update(_three_body_terms(rng, 2 * n_act, 200, 1e-3))
        _, t = _timed(lambda: fci_energy(op, 2 * n_act, n_elec))
        print(f"| {n_act} | {comb(2 * n_act, n_elec)} | {len(op)} | {t:.2f} |", flush=True)
        if t > budget:
            break
        if t > budget / 4:  # the next size costs several times more
            print(f"\n(stopped: {n_act + 1} orbitals would exceed the budget)")
            break


def bench_dense_threshold():
    """Spin-mixing random two-body operators around the size where the
    sector solve switches from dense to iterative (1000 real, 500 complex)."""
    from math import comb

    print("\n## Dense and iterative sector solves\n")
    print("Random spin-mixing two-body operators (60 terms and adjoints); the "
          "sector is one block, solved densely up to 1000 (real) or 500 "
          "(complex) determinants and iteratively above. Best of 3.\n")
    print("| spin-orbitals | electrons | determinants | coefficients | solver | seconds |")
    print("|---|---|---|---|---|---|")
    rng = np.random.default_rng(0)
    for n, n_elec in [(10, 4), (11, 4), (12, 4), (12, 5), (13, 5), (14, 5)]:
        dim = comb(n, n_elec)
        for real in (True, False):
            op = {}
            for _ in range(60):
                cre = [int(p) for p in rng.choice(n, size=2, replace=False)]
                ann = [int(p) for p in rng.choice(n, size=2, replace=False)]
                term = tuple((p, 1) for p in cre) + tuple((q, 0) for q in ann)
                adj = tuple((q, 1) for q in reversed(ann)) + tuple((p, 0) for p in reversed(cre))
                c = complex(rng.standard_normal(), 0.0 if real else rng.standard_normal())
                op[term] = op.get(term, 0) + c
                op[adj] = op.get(adj, 0) + c.conjugate()
            best = min(_timed(lambda: fci_energy(op, n, n_elec))[1] for _ in range(3))
            solver = "dense" if dim <= (1000 if real else 500) else "iterative"
            kind = "real" if real else "complex"
            print(f"| {n} | {n_elec} | {dim} | {kind} | {solver} | {best:.3f} |", flush=True)


def _model_81(h, gen, occupied, n_orb, thetas):
    from openfermion import get_sparse_operator
    from scipy.sparse.linalg import expm_multiply

    nq = 2 * n_orb
    hs = get_sparse_operator(_as_fermion_operator(h), n_qubits=nq)
    gs = get_sparse_operator(_as_fermion_operator(gen), n_qubits=nq)
    hf = np.zeros(hs.shape[0], complex)
    hf[sum(2 ** (nq - 1 - p) for p in occupied)] = 1.0
    out = []
    for t in thetas:
        psi = expm_multiply(t * gs, hf)
        out.append(float(np.vdot(psi, hs @ psi).real))
    return out


def bench_rotation(model_max):
    from tesvar.backends.heskin import Heskin

    backend = Heskin()
    print("\n## Rotated-state energy: one angle search (construction + 81 energies)\n")
    print("H2O/6-31G integrals on the first k orbitals; 10 electrons (fewer when k is "
          "small, leaving one virtual orbital); generator: the unit double from the "
          "highest occupied pair to the lowest virtual pair.\n")
    print("| orbitals | terms | determinants | evaluator s | optimal_theta s "
          "| full-Fock model s | max |dE| |")
    print("|---|---|---|---|---|---|---|")
    h1_all, eri_all, e_core, _ = _cas(H2O, "6-31g", 0, None)
    thetas = np.concatenate([np.linspace(-math.pi / 2, math.pi / 2, 21),
                             np.linspace(-0.3, 0.3, 60)])
    for k in range(4, 14):
        h = spin_orbital_terms(h1_all[:k, :k], eri_all[:k, :k, :k, :k], e_core)
        n_occ = min(5, k - 1)
        occupied = set(range(2 * n_occ))
        i, j, a, b = 2 * n_occ - 2, 2 * n_occ - 1, 2 * n_occ, 2 * n_occ + 1
        tau = ((b, 1), (a, 1), (j, 0), (i, 0))
        gen = {tau: 1.0 + 0j, ((i, 1), (j, 1), (a, 0), (b, 0)): -1.0 + 0j}

        def run():
            ev = _detspace.RotationEnergy(h, gen, occupied, k)
            return ev, [ev.energy(t) for t in thetas]

        (ev, energies), t = _timed(run)
        _, t_search = _timed(lambda: backend.optimal_theta(h, gen, occupied, k))
        if k <= model_max:
            model, t_model = _timed(lambda: _model_81(h, gen, occupied, k, thetas))
            err = max(abs(x - y) for x, y in zip(energies, model))
            model_s, err_s = f"{t_model:.3f}", f"{err:.1e}"
        else:
            model_s, err_s = "-", "-"
        print(f"| {k} | {len(h)} | {ev.n_states} | {t:.4f} | {t_search:.4f} | {model_s} "
              f"| {err_s} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1", help="thread count of PySCF/BLAS")
    parser.add_argument("--budget", type=float, default=60.0)
    parser.add_argument("--model-max", type=int, default=6,
                        help="largest orbital count for the full-Fock-space model")
    args = parser.parse_args()
    bench_fci([
        ("H2O/STO-3G", H2O, "sto-3g", 0, None),
        ("N2/STO-3G", N2, "sto-3g", 0, None),
        ("N2/6-31G CAS(10,10)", N2, "6-31g", 2, 10),
        ("N2/6-31G CAS(10,12)", N2, "6-31g", 2, 12),
    ])
    bench_dense_threshold()
    bench_rotation(args.model_max)
    bench_three_body(args.budget)


if __name__ == "__main__":
    main()

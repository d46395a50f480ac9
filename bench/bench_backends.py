#!/usr/bin/env python3
"""CPU backend (Tomrel, native kernel) against the reference backend (Heskin,
OpenFermion) on molecular Hamiltonians from PySCF.

Cases, per molecule:
  1. commutator(H, A), A the first generator of the MP2-screened doubles pool;
  2. gradient(H, A, occupied) for every generator of that pool;
  3. rotate_single(H, A, 0.15, max_body=None) (16 sub-steps);
  4. similarity_transform(H, T, n_comm=3, max_body=2), T the anti-Hermitian
     MP2 doubles (every spin-orbital double with |t| > 1e-10).

The CPU backend is timed in this process (median of --repeat runs; of
4*repeat+1 for the commutator, of 3 for the gradient sweep). Each
reference case runs in a child process (median of --ref-repeat runs for the
commutator, one run otherwise) that is stopped after --ref-timeout seconds;
such a case is reported as skipped. Both backends make one small warm-up call
first (OpenFermion's import, the kernel's work stack), and the commutator case
one untimed run.

--paired N times the cases named by --cases (default commutator and
similarity_transform) on both backends in this process instead, alternating
the two calls N times on the same operators, and prints each backend's
min/median/max and the ratio of each pair: on a machine whose speed drifts,
the pairs' ratios hold where two separate medians do not.

Usage: PYTHONPATH=src python3 bench/bench_backends.py [--molecules h2o,n2,h2o-631g]
       [--repeat 5] [--ref-repeat 3] [--ref-timeout 300] [--out bench/backends.md]
       [--paired N [--cases commutator,similarity_transform]]
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import statistics
import tempfile
import subprocess
import sys
from types import SimpleNamespace

import _bench
from _bench import ROOT

_bench.use_tree()

MOLECULES = {
    "h2o": ("H2O/STO-3G", "sto-3g"),
    "n2": ("N2/STO-3G", "sto-3g"),
    "h2o-631g": ("H2O/6-31G", "6-31g"),
}
CASES = ["commutator", "gradient", "rotate_single", "similarity_transform"]
POOL_TOL = 1e-3


def build(key):
    import numpy as np

    import _problems
    from tesvar.core.amplitudes import compute_t2, screened_doubles_pool

    if key == "n2":
        prob = _problems.n2_sto3g()
    elif key == "h2o":
        prob = _problems.h2o_sto3g()
    else:
        prob = _problems.problem(_problems.H2O, "6-31g", n_core=1, n_act=4)
    h = dict(prob.hamiltonian.terms)
    pool = screened_doubles_pool(prob, kind="mp2_screened", tol=POOL_TOL)
    t2 = np.asarray(compute_t2(prob, "mp2_screened"))
    return prob, h, pool, mp2_generator(t2, prob.n_elec // 2)


def mp2_generator(t2, n_occ):
    """T - T^dagger over spin-orbitals from spatial closed-shell amplitudes."""
    n_vir = t2.shape[2]
    occ = range(2 * n_occ)
    vir = range(2 * n_occ, 2 * (n_occ + n_vir))

    def amp(i, j, a, b):  # spin-orbital amplitude <ab||ij>-style antisymmetrised
        si, sj, sa, sb = i % 2, j % 2, a % 2, b % 2
        pi, pj, pa, pb = i // 2, j // 2, a // 2 - n_occ, b // 2 - n_occ
        value = 0.0
        if si == sa and sj == sb:
            value += t2[pi, pj, pa, pb]
        if si == sb and sj == sa:
            value -= t2[pi, pj, pb, pa]
        return value

    gen = {}
    for i in occ:
        for j in occ:
            if j <= i:
                continue
            for a in vir:
                for b in vir:
                    if b <= a:
                        continue
                    t = float(amp(i, j, a, b))
                    if abs(t) > 1e-10:
                        gen[((b, 1), (a, 1), (j, 0), (i, 0))] = t
                        gen[((i, 1), (j, 1), (a, 0), (b, 0))] = -t
    return gen


def run_case(backend, case, prob, h, pool, t_gen):
    if case == "commutator":
        return len(backend.commutator(h, pool[0]))
    if case == "gradient":
        return len([backend.gradient(h, g, prob.occupied) for g in pool])
    if case == "rotate_single":
        return len(backend.rotate_single(h, pool[0], 0.15, max_body=None))
    return len(backend.similarity_transform(h, t_gen, n_comm=3, max_body=2))


def warm_up(backend):
    """Load what the first call would load (OpenFermion, the kernel's work stack)."""
    backend.commutator({((0, 1), (1, 0)): 1.0}, {((1, 1), (0, 0)): 1.0})


def timed(backend, case, data, repeat):
    warm_up(backend)
    if case == "commutator":  # cheap enough to run once more untimed
        run_case(backend, case, *data)
    return _bench.median_time(lambda: run_case(backend, case, *data), repeat, warm_up=False)


def worker(path, case, repeat):
    from tesvar.backends.heskin import Heskin

    with open(path, "rb") as f:
        data = pickle.load(f)
    seconds, size = timed(Heskin(), case, data, repeat)
    print(json.dumps({"seconds": seconds, "size": size}))


def reference(path, case, repeat, timeout):
    # The child reads the very operators timed here: a rebuilt problem may
    # differ (degenerate orbitals of N2 come out rotated from run to run).
    cmd = [sys.executable, __file__, "--worker", path, case, "--ref-repeat", str(repeat)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests")]))
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def breakdown(h, pool, t_gen):
    """Where the CPU time of cases 1 and 4 goes (best of several runs, seconds)."""
    from tesvar.backends.tomrel import Tomrel  # puts _vendor on the search path

    import _velmar

    class DictPath(Tomrel):
        """Tomrel forced through its dictionary path (kernel call per commutator,
        series sums in the interpreter), for comparison with the native path."""

        def commutator(self, a, b):
            return Tomrel.commutator(self, a, b)

    def best(fn, n):
        return _bench.best_time(fn, n)[0]

    a = pool[0]
    full = best(lambda: _velmar.fast_comm(h, a), 21)
    read = best(lambda: _velmar.fast_mul(h, {}), 21)          # reads H only
    const = best(lambda: _velmar.fast_mul(h, {(): 1.0}), 21)  # one trivial string per term
    order1 = _velmar.fast_comm(h, t_gen)
    rows = [
        ("commutator [H, A]: whole kernel call", full),
        ("  reading H (keys, index/action pairs, coefficients)", read),
        ("  one trivial string per term of H, and the result dictionary", const - read),
        ("  the pair strings of [H, A]: normal ordering and accumulation", full - const),
        ("similarity transform: native path", best(
            lambda: Tomrel().similarity_transform(h, t_gen, n_comm=3, max_body=2), 3)),
        ("similarity transform: dictionary path (one kernel call per order)", best(
            lambda: DictPath().similarity_transform(h, t_gen, n_comm=3, max_body=2), 1)),
        (f"  of which the untruncated [H, T] ({len(order1)} terms, "
         f"{sum(len(t) <= 4 for t in order1)} kept)", best(lambda: _velmar.fast_comm(h, t_gen), 1)),
    ]
    return rows


def spread(values):
    return f"{min(values):.4g} / {statistics.median(values):.4g} / {max(values):.4g}"


def paired(keys, cases, n):
    """Both backends in turn on the same operators, n pairs per case."""
    from tesvar.backends.heskin import Heskin
    from tesvar.backends.tomrel import Tomrel

    cpu, ref = Tomrel(), Heskin()
    warm_up(cpu)
    warm_up(ref)
    print("| molecule | case | pairs | cpu s (min / median / max) | reference s (min / median / max) "
          "| ratio (min / median / max) | output cpu / reference |")
    print("|---|---|---:|---|---|---|---|")
    for key in keys:
        prob, h, pool, t_gen = build(key)
        data = (SimpleNamespace(occupied=set(prob.occupied)), h, pool, t_gen)
        for case in cases:
            run_case(cpu, case, *data)  # untimed, as in the unpaired runs
            t_cpu, t_ref = [], []
            for _ in range(n):
                size_cpu, s = _bench.timed(run_case, cpu, case, *data)
                t_cpu.append(s)
                size_ref, s = _bench.timed(run_case, ref, case, *data)
                t_ref.append(s)
            ratios = [r / c for c, r in zip(t_cpu, t_ref)]
            print(f"| {MOLECULES[key][0]} | {case} | {n} | {spread(t_cpu)} | {spread(t_ref)} | "
                  f"{spread(ratios)} | {size_cpu} / {size_ref} |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecules", default="h2o,n2,h2o-631g")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--ref-repeat", type=int, default=3)
    ap.add_argument("--ref-timeout", type=float, default=300.0)
    ap.add_argument("--out", default=None)
    ap.add_argument("--worker", nargs=2, metavar=("DATA", "CASE"))
    ap.add_argument("--paired", type=int, default=0, metavar="N")
    ap.add_argument("--cases", default="commutator,similarity_transform")
    args = ap.parse_args()
    if args.paired:
        paired(args.molecules.split(","), args.cases.split(","), args.paired)
        return
    if args.worker:
        worker(args.worker[0], args.worker[1], args.ref_repeat)
        return

    from tesvar.backends.tomrel import Tomrel

    cpu = Tomrel()
    lines = ["| molecule | case | H terms | cpu median s | reference median s | ratio | output | output/s (cpu) |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    notes, extra = [], []
    for key in args.molecules.split(","):
        label = MOLECULES[key][0]
        prob, h, pool, t_gen = build(key)
        data = (SimpleNamespace(occupied=set(prob.occupied)), h, pool, t_gen)
        fd, path = tempfile.mkstemp(suffix=".pkl")
        with os.fdopen(fd, "wb") as f:
            pickle.dump(data, f)
        notes.append(f"{label}: {len(h)} Hamiltonian terms, pool of {len(pool)} generators "
                     f"(MP2-screened, tol {POOL_TOL}), T with {len(t_gen)} terms.")
        for case in CASES:
            cpu_repeat = {"commutator": 4 * args.repeat + 1, "gradient": 3}.get(case, args.repeat)
            seconds, size = timed(cpu, case, data, cpu_repeat)
            repeat = args.ref_repeat if case == "commutator" else 1
            ref = reference(path, case, repeat, args.ref_timeout)
            if ref is None:
                ref_text, ratio = f"skipped (> {args.ref_timeout:.0f} s)", "-"
            else:
                ref_text = f"{ref['seconds']:.3f}"
                ratio = f"{ref['seconds'] / seconds:.0f}x"
                if ref["size"] != size:
                    ratio += f" (reference output {ref['size']})"
            unit = "generators" if case == "gradient" else "terms"
            lines.append(f"| {label} | {case} | {len(h)} | {seconds:.4f} | {ref_text} | {ratio} | "
                         f"{size} {unit} | {size / seconds:,.0f} |")
            print(lines[-1], flush=True)
        os.unlink(path)
        if key == "n2":
            extra = [f"| {name} | {sec * 1e3:.2f} |" for name, sec in breakdown(h, pool, t_gen)]
    text = "\n".join(lines + [""] + [f"- {n}" for n in notes])
    if extra:
        text += "\n\nN2/STO-3G, where the CPU time goes (best of several runs, ms):\n\n| part | ms |\n|---|---:|\n"
        text += "\n".join(extra)
    print(text)
    if args.out:
        _bench.write_report(args.out, text + "\n")


if __name__ == "__main__":
    main()

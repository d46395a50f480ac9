#!/usr/bin/env python3
"""One CPU-backend call timed in two builds of tesvar, pair by pair.

Two source trees (each with its modules built in place, e.g. by
scripts/dev-build.sh in a second git worktree) cannot load into one process,
so each runs in a long-lived worker; the parent hands both the same operands
and asks them in turn (A B, then B A, ...) for one call each, and prints each
build's min/median/max and the ratio A/B of every pair: on a machine whose
speed drifts, the pairs' ratios hold where two separate medians do not.

Operands: the Hamiltonian of --molecule (as bench_backends.py builds it) and
the first generator of its MP2-screened pool, a unit double excitation;
rotate_single uses theta 0.15 and 16 sub-steps, max_body None. fast_mul and
fast_normal_order call the kernel module itself (H times the generator; every
term of H alone).

Usage: PYTHONPATH=src python3 bench/paired_builds.py A_SRC B_SRC
       [--molecule h2o|n2-631g] [--call rotate_single] [--pairs 41]
"""

from __future__ import annotations

import argparse
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

import _bench

CALLS = ("rotate_single", "commutator", "multiply", "normal_order", "fast_mul", "fast_normal_order")


def operands(molecule):
    _bench.use_tree()
    if molecule == "h2o":
        from bench_backends import build

        _, h, pool, _ = build("h2o")
        return h, pool[0]
    import _problems
    from tesvar.core.amplitudes import screened_doubles_pool

    prob = _problems.problem(_problems.N2, "6-31g", n_core=2, n_act=8)
    return dict(prob.hamiltonian.terms), screened_doubles_pool(prob, kind="mp2_screened", tol=1e-3)[0]


def worker(src, path):
    """Answers each line naming a call with its seconds and output size."""
    sys.path.insert(0, src)
    from tesvar.backends.tomrel import Tomrel, _kernel

    with open(path, "rb") as f:
        h, g = pickle.load(f)
    be = Tomrel()
    run = {
        "rotate_single": lambda: be.rotate_single(h, g, 0.15, max_body=None),
        "commutator": lambda: be.commutator(h, g),
        "multiply": lambda: be.multiply(h, g),
        "normal_order": lambda: be.normal_order(h),
        # The kernel module's own entry points, without the backend around them.
        "fast_mul": lambda: _kernel.fast_mul(h, g),
        "fast_normal_order": lambda: [_kernel.fast_normal_order(t) for t in h],
    }
    for line in sys.stdin:
        t0 = time.perf_counter()
        out = run[line.strip()]()
        print(f"{time.perf_counter() - t0!r} {len(out)}", flush=True)


def spread(values):
    return f"{min(values):.4g} / {statistics.median(values):.4g} / {max(values):.4g}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("a_src")
    ap.add_argument("b_src")
    ap.add_argument("--molecule", choices=["h2o", "n2-631g"], default="h2o")
    ap.add_argument("--call", choices=CALLS, default="rotate_single")
    ap.add_argument("--pairs", type=int, default=41)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.a_src, args.b_src)
        return
    _bench.set_threads()
    fd, path = tempfile.mkstemp(suffix=".pkl")
    with os.fdopen(fd, "wb") as f:
        pickle.dump(operands(args.molecule), f)
    try:
        procs = [subprocess.Popen([sys.executable, __file__, src, path, "--worker"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                 for src in (args.a_src, args.b_src)]

        def call(p):
            p.stdin.write(args.call + "\n")
            p.stdin.flush()
            seconds, size = p.stdout.readline().split()
            return float(seconds), int(size)

        for p in procs:  # warm-up: first-call loading and buffers
            call(p)
            call(p)
        times = ([], [])
        for i in range(args.pairs):
            order = (0, 1) if i % 2 == 0 else (1, 0)
            sizes = {}
            for k in order:
                seconds, sizes[k] = call(procs[k])
                times[k].append(seconds)
            if sizes[0] != sizes[1]:
                raise SystemExit(f"the builds' outputs differ in size: {sizes[0]} / {sizes[1]}")
        for p in procs:
            p.stdin.close()
            p.wait()
    finally:
        os.unlink(path)
    ratios = [a / b for a, b in zip(*times)]
    print(f"| {args.molecule} | {args.call} | {args.pairs} | {spread(times[0])} | {spread(times[1])} "
          f"| {spread(ratios)} | {sizes[0]} |")


if __name__ == "__main__":
    main()

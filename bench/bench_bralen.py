#!/usr/bin/env python3
"""GPU backend (Bralen) run on the host, with NumPy as its array namespace,
against the CPU backend (Tomrel) on the H2O/STO-3G Hamiltonian: a CPU-side
baseline of the algebra the GPU path performs.

Cases (H the molecular Hamiltonian, A the first generator of the MP2-screened
doubles pool, tol 1e-3):
  1. normal_order(H);
  2. multiply(H, A);
  3. commutator(H, A);
  4. multiply(H, H).

For Bralen the time of each case is also split into its phases: conversion
of the operands to Majorana arrays, the array algebra, and the conversion
back. Medians of --repeat runs after one warm-up call.

Usage: PYTHONPATH=src:tests python3 bench/bench_bralen.py [--repeat 5] [--out bench/bralen.md]
"""

from __future__ import annotations

import argparse

import _bench
from _bench import median_time

_bench.use_tree()

import numpy  # noqa: E402

from tesvar.backends.bralen import Bralen  # noqa: E402
from tesvar.backends.tomrel import Tomrel  # noqa: E402


class HostBralen(Bralen):
    """Bralen with NumPy in place of CuPy: the same kernels on host arrays."""

    @staticmethod
    def _xp():
        return numpy


def build():
    import _problems
    from tesvar.core.amplitudes import screened_doubles_pool

    prob = _problems.h2o_sto3g()
    h = dict(prob.hamiltonian.terms)
    pool = screened_doubles_pool(prob, kind="mp2_screened", tol=1e-3)
    return h, pool[0]


def phases(b, name, args, repeat):
    """Median seconds of (to arrays, algebra, back to dict) for one case."""
    xp = b._xp()
    n_orb = b._n_orb_of(*args)

    def to_arrays():
        return [b._to_maj(xp, a) for a in args]

    t_in, mats = median_time(to_arrays, repeat)
    if name == "normal_order":
        t_alg, res = 0.0, mats[0]
    elif name == "multiply":
        t_alg, res = median_time(lambda: b._merge(xp, *b._maj_product(xp, *mats[0], *mats[1])), repeat)
    else:
        t_alg, res = median_time(lambda: b._commutator_maj(xp, *mats[0], *mats[1]), repeat)
    t_out, _ = median_time(lambda: b._from_maj(xp, *res, n_orb), repeat)
    rows = " x ".join(str(len(m[0])) for m in mats)
    return t_in, t_alg, t_out, rows, len(res[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--out", default=None)
    args = ap.parse_args()

    h, a = build()
    gpu, cpu = HostBralen(), Tomrel()
    cases = [("normal_order", (h,)), ("multiply", (h, a)), ("commutator", (h, a)), ("multiply", (h, h))]
    lines = [
        "| case | Bralen (NumPy) s | Tomrel s | Bralen/Tomrel | to arrays s | algebra s | back s | monomials in | rows out | terms out |",
        "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|",
    ]
    for name, ops in cases:
        label = f"{name}(H{', A' if ops[-1] is a and len(ops) > 1 else ', H' if len(ops) > 1 else ''})"
        t_gpu, out_gpu = median_time(lambda: getattr(gpu, name)(*ops), args.repeat)
        t_cpu, out_cpu = median_time(lambda: getattr(cpu, name)(*ops), args.repeat)
        t_in, t_alg, t_out, rows_in, rows_out = phases(gpu, name, ops, args.repeat)
        lines.append(
            f"| {label} | {t_gpu:.4f} | {t_cpu:.4f} | {t_gpu / t_cpu:.0f}x | {t_in:.4f} | {t_alg:.4f} | "
            f"{t_out:.4f} | {rows_in} | {rows_out} | {len(out_gpu)} (cpu {len(out_cpu)}) |"
        )
        print(lines[-1], flush=True)
    text = "\n".join(lines) + "\n"
    if args.out:
        _bench.write_report(args.out, text)


if __name__ == "__main__":
    main()

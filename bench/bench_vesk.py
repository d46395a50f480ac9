#!/usr/bin/env python3
"""Time one vesk run of H2O/STO-3G on each backend and say where the time goes.

Frozen core of 2 orbitals, 4 active orbitals (6 electrons), one external
virtual, 20 generators, registry defaults otherwise (CCSD-screened pool,
pool_tol 1e-3, trunc_eps 1e-4). Every backend call, the projection and the
diagonalisation are timed through thin wrappers, so the split adds up to the
wall time less the pool build and the method's own glue.

Usage: PYTHONPATH=src python3 bench/bench_vesk.py [--steps N] [--backends openfermion,cpu]
       [--out bench/vesk.md] [--baseline-src DIR]

--baseline-src DIR also runs the CPU backend from another built source tree
(for instance a copy of src/ built from an earlier commit): both kernels run
in child processes of the same run, alternating --repeat times, so that two
kernels are measured side by side.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import _bench
from _bench import ROOT

# A --baseline-src run points its child at another tree's src.
SRC = os.environ.get("TESVAR_BENCH_SRC", str(ROOT / "src"))
if SRC not in sys.path:
    sys.path.insert(0, SRC)

H2O = [("O", (0.0, 0.0, 0.1173)), ("H", (0.0, 0.7572, -0.4692)), ("H", (0.0, -0.7572, -0.4692))]
N_ACT, N_ACT_ELEC = 4, 6
STAGES = ["pool", "gradient", "angle search", "rotation", "projection", "diagonalisation"]


class TimedBackend:
    def __init__(self, inner, clock):
        self.name = inner.name
        self.gradient = clock.wrap("gradient", inner.gradient)
        self.optimal_theta = clock.wrap("angle search", inner.optimal_theta)
        self.rotate_single = clock.wrap("rotation", inner.rotate_single)
        self.inner = inner
        self.sizes = []
        self._rot = self.rotate_single

        start = time.perf_counter()

        def rotate(*args, **kw):
            out = self._rot(*args, **kw)
            self.sizes.append(len(out))
            print(f"  {self.name} step {len(self.sizes)}: {len(out)} terms, "
                  f"{time.perf_counter() - start:.1f} s", file=sys.stderr, flush=True)
            return out
        self.rotate_single = rotate


def make_problem():
    from tesvar.core.hamiltonian import build_problem
    from tesvar.input.keywords import Calculation

    rem = Calculation.from_blocks({"charge": 0, "multiplicity": 1}, {
        "basis": "sto-3g", "active_space": "manual", "n_act": N_ACT, "n_act_elec": N_ACT_ELEC,
        "orbital_opt": False}, {}).rem
    return rem, build_problem(SimpleNamespace(rem=rem, molecule={"atoms": H2O}))


def bench(backend, rem, prob, steps):
    import tesvar.methods.vesk as vesk

    clock = _bench.Clock()
    saved = {n: getattr(vesk, n) for n in ("screened_doubles_pool", "downfold_to_active", "fci_energy")}
    vesk.screened_doubles_pool = clock.wrap("pool", saved["screened_doubles_pool"])
    vesk.downfold_to_active = clock.wrap("projection", saved["downfold_to_active"])
    vesk.fci_energy = clock.wrap("diagonalisation", saved["fci_energy"])
    timed = TimedBackend(backend, clock)
    opt = dict(rem, n_generators=steps, checkpoints=[])
    try:
        res, wall = _bench.timed(vesk.VESK(opt).run, prob, timed)
    finally:
        for n, f in saved.items():
            setattr(vesk, n, f)
    return res, wall, clock, timed.sizes


def baseline_run(src, steps):
    """One CPU run of this script in a child process importing `src`:
    (result, wall, clock, sizes)."""
    fd, out = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        env = dict(os.environ, TESVAR_BENCH_SRC=str(Path(src).resolve()),
                   PYTHONPATH=str(Path(src).resolve()))
        subprocess.run([sys.executable, __file__, "--steps", str(steps), "--json-out", out],
                       env=env, check=True)
        data = json.loads(Path(out).read_text())
    finally:
        os.unlink(out)
    clock = _bench.Clock()
    clock.spent.update(data["spent"])
    clock.calls.update(data["calls"])
    res = SimpleNamespace(energy=data["energy"], observables=data["observables"])
    return res, data["wall"], clock, data["sizes"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--ref-steps", type=int, default=None,
                    help="steps on the reference backend (default: --steps); it is far slower")
    ap.add_argument("--backends", default="openfermion,cpu")
    ap.add_argument("--out", default=str(ROOT / "bench" / "vesk.md"))
    ap.add_argument("--baseline-src", default=None,
                    help="also run the CPU backend from this built source tree")
    ap.add_argument("--repeat", type=int, default=1,
                    help="with --baseline-src: runs of each kernel (the fastest is kept)")
    ap.add_argument("--json-out", default=None, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    rem, prob = make_problem()
    if args.json_out:  # child of a --baseline-src run: one CPU run, raw numbers
        from tesvar.backends.tomrel import Tomrel

        res, wall, clock, sizes = bench(Tomrel(), rem, prob, args.steps)
        Path(args.json_out).write_text(json.dumps({
            "energy": res.energy, "wall": wall, "sizes": sizes,
            "observables": {k: res.observables[k] for k in ("n_generators", "pool_size")},
            "spent": dict(clock.spent), "calls": dict(clock.calls)}))
        return
    chosen = args.backends.split(",")
    rows = []
    for name in chosen:
        if name == "openfermion":
            from tesvar.backends.heskin import Heskin as cls
        elif name == "cpu":
            from tesvar.backends.tomrel import Tomrel as cls
        else:
            raise SystemExit(f"unknown backend {name!r}")
        be = cls()
        if hasattr(be, "available") and not be.available():
            print(f"{name}: unavailable, skipped")
            continue
        steps = args.steps
        if name == "openfermion" and args.ref_steps is not None:
            steps = args.ref_steps
        if name == "cpu" and args.baseline_src:
            # Both kernels in fresh child processes, alternating, so that load
            # drift on a shared machine hits both alike; the fastest run of each.
            best = {}
            for _ in range(args.repeat):
                for label, src in (("cpu (baseline kernel)", args.baseline_src), ("cpu", SRC)):
                    run = baseline_run(src, steps)
                    print(f"{label}: {run[1]:.1f} s, energy {run[0].energy}", flush=True)
                    if label not in best or run[1] < best[label][1]:
                        best[label] = run
            rows += [(label,) + run for label, run in best.items()]
            continue
        res, wall, clock, sizes = bench(be, rem, prob, steps)
        rows.append((name, res, wall, clock, sizes))
        print(f"{name}: {wall:.1f} s, energy {res.energy}")

    lines = [
        "# vesk benchmark: H2O/STO-3G",
        "",
        f"One `vesk` run per backend: H2O/STO-3G, frozen core of {prob.n_core} orbitals, "
        f"{N_ACT} active orbitals ({N_ACT_ELEC} electrons), {prob.n_vir} external virtual, "
        f"{args.steps} generators (fewer where the steps column says so), registry defaults otherwise (CCSD-screened pool, "
        "pool_tol 1e-3, trunc_eps 1e-4), no checkpoints but the last step. "
        "Made by `PYTHONPATH=src python3 bench/bench_vesk.py"
        + (f" --baseline-src DIR --repeat {args.repeat}` (each kernel in fresh processes, "
           "alternating; the fastest run of each)" if args.baseline_src else "`")
        + "; rerun to refresh.",
        "",
        "| backend | steps | wall (s) | per step (s) | pool size | final terms | energy (Eh) |",
        "|---|---|---|---|---|---|---|",
    ]
    for name, res, wall, clock, sizes in rows:
        steps = res.observables["n_generators"]
        lines.append(f"| {name} | {steps} | {wall:.1f} | {wall / max(steps, 1):.2f} | "
                     f"{res.observables['pool_size']} | {sizes[-1] if sizes else '—'} | "
                     f"{res.energy:.8f} |")
    lines += ["", "Where the time goes (seconds, share of wall time, number of calls):", "",
              "| stage | " + " | ".join(r[0] for r in rows) + " |",
              "|---|" + "---|" * len(rows)]
    for stage in STAGES:
        cells = []
        for _, _, wall, clock, _ in rows:
            cells.append(f"{clock.spent[stage]:.2f} ({clock.spent[stage] / wall * 100:.0f} %, "
                         f"{clock.calls[stage]})")
        lines.append(f"| {stage} | " + " | ".join(cells) + " |")
    cells = []
    for _, _, wall, clock, _ in rows:
        rest = wall - sum(clock.spent[p] for p in STAGES)
        cells.append(f"{rest:.2f} ({rest / wall * 100:.0f} %)")
    lines.append("| method glue | " + " | ".join(cells) + " |")
    if rows:
        lines += ["", "Operator size (terms) after each rotation:", ""]
        for name, _, _, _, sizes in rows:
            lines.append(f"- {name}: {', '.join(str(s) for s in sizes)}")
    text = "\n".join(lines) + "\n" + _bench.kept_notes(Path(args.out))
    _bench.write_report(args.out, text)
    print(text)


if __name__ == "__main__":
    main()

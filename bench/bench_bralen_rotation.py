#!/usr/bin/env python3
"""Time the GPU backend's closed-form rotation against the CPU backend's
sub-stepped one, and one vesk run of 20 generators on each, on H2O/STO-3G.

The GPU backend runs with NumPy as its array namespace (the stand-in `cupy`
of the tests), so these are CPU-side numbers for the GPU code path, not GPU
timings. Problem and settings are those of bench_vesk.py (frozen core of 2
orbitals, 4 active orbitals with 6 electrons, 1 external virtual, registry
defaults). The vesk runs fold and diagonalise after every step, so the
per-step energies of both backends land side by side in docs/validation.md.

Usage: PYTHONPATH=src python3 bench/bench_bralen_rotation.py [--steps 20] [--repeat 3]
       [--out bench/bralen_rotation.md] [--validation docs/validation.md]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import _bench
from _bench import ROOT, best_time

_bench.use_tree("src", "tests")

import _fake_cupy  # noqa: E402
import bench_vesk  # noqa: E402

VALIDATION_HEADING = "## GPU backend against the CPU backend (H2O, vesk)"


class Recorder:
    """Notes the generator and angle of every rotation."""

    def __init__(self, inner):
        self.inner, self.name, self.steps = inner, inner.name, []

    def __getattr__(self, attr):
        return getattr(self.inner, attr)

    def rotate_single(self, h, generator, theta, **kw):
        self.steps.append((generator, theta))
        return self.inner.rotate_single(h, generator, theta, **kw)


def max_diff(a, b):
    return max(abs(a.get(k, 0) - b.get(k, 0)) for k in set(a) | set(b))


def run_vesk(backend, rem, prob, steps):
    import tesvar.methods.vesk as vesk

    clock = _bench.Clock()
    saved = {n: getattr(vesk, n) for n in ("screened_doubles_pool", "downfold_to_active",
                                           "fci_energy")}
    vesk.screened_doubles_pool = clock.wrap("pool", saved["screened_doubles_pool"])
    vesk.downfold_to_active = clock.wrap("projection", saved["downfold_to_active"])
    vesk.fci_energy = clock.wrap("diagonalisation", saved["fci_energy"])
    rec = Recorder(backend)
    timed = bench_vesk.TimedBackend(rec, clock)
    opt = dict(rem, n_generators=steps, checkpoints=list(range(1, steps + 1)))
    try:
        res, wall = _bench.timed(vesk.VESK(opt).run, prob, timed)
    finally:
        for n, f in saved.items():
            setattr(vesk, n, f)
    return res, wall, clock, timed.sizes, rec.steps


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--out", default=str(ROOT / "bench" / "bralen_rotation.md"))
    ap.add_argument("--validation", default=str(ROOT / "docs" / "validation.md"))
    args = ap.parse_args(argv)

    sys.modules["cupy"] = _fake_cupy.make()
    from tesvar.backends.bralen import Bralen
    from tesvar.backends.tomrel import Tomrel

    gpu, cpu = Bralen(), Tomrel()
    if not cpu.available():
        raise SystemExit("the CPU backend is unavailable")
    rem, prob = bench_vesk.make_problem()

    runs = {}
    for be in (gpu, cpu):
        runs[be.name] = run_vesk(be, rem, prob, args.steps)
        print(f"{be.name}: {runs[be.name][1]:.1f} s, energy {runs[be.name][0].energy}",
              flush=True)

    # Rotations of the same operators by the same generator and angle: the bare
    # Hamiltonian at step 1 and the GPU run's operator after 5 rotations.
    gpu_steps = runs["gpu"][4]
    h0 = dict(prob.hamiltonian.terms)
    h5 = h0
    for gen, th in gpu_steps[:5]:
        h5 = gpu.rotate_single(h5, gen, th, max_body=None)
    rot_rows = []
    for label, h, (gen, th) in (("bare Hamiltonian, step 1", h0, gpu_steps[0]),
                                ("after 5 rotations, step 6", h5, gpu_steps[5])):
        tg, og = best_time(lambda: gpu.rotate_single(h, gen, th, max_body=None), args.repeat)
        tc, oc = best_time(lambda: cpu.rotate_single(h, gen, th, max_body=None), args.repeat)
        rot_rows.append((label, len(h), th, tg, tc, len(og), len(oc), max_diff(og, oc)))
        print(label, tg, tc, flush=True)

    lines = [
        "# GPU backend: closed-form rotation and vesk, CPU-side baseline",
        "",
        "H2O/STO-3G as in `bench/vesk.md`: frozen core of "
        f"{prob.n_core} orbitals, {bench_vesk.N_ACT} active orbitals "
        f"({bench_vesk.N_ACT_ELEC} electrons), {prob.n_vir} external virtual, registry "
        "defaults. The GPU backend (`gpu`) runs its own code with NumPy as the array "
        "namespace (the tests' stand-in `cupy`), on the CPU: these are not device timings, "
        "they are the baseline the device path starts from. Made by "
        "`PYTHONPATH=src python3 bench/bench_bralen_rotation.py`; rerun to refresh.",
        "",
        f"## One rotation (best of {args.repeat})",
        "",
        "Same operator, generator and angle on both backends: `gpu` in closed form, `cpu` "
        "by 16 sub-steps of the BCH series in its native kernel (cut 1e-8).",
        "",
        "| operator | terms in | angle | gpu (s) | cpu (s) | cpu / gpu | terms out gpu / cpu "
        "| max coefficient difference |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for label, n_in, th, tg, tc, ng, nc, d in rot_rows:
        lines.append(f"| {label} | {n_in} | {th:+.6f} | {tg:.3f} | {tc:.3f} | {tc / tg:.1f} | "
                     f"{ng} / {nc} | {d:.1e} |")
    lines += [
        "",
        f"## One vesk run of {args.steps} generators",
        "",
        "Folded and diagonalised after every step (the energies are in "
        "`docs/validation.md`); those stages are timed apart below.",
        "",
        "| backend | steps | wall (s) | per step (s) | final terms | energy (Eh) |",
        "|---|---|---|---|---|---|",
    ]
    for name, (res, wall, clock, sizes, _) in runs.items():
        n = res.observables["n_generators"]
        lines.append(f"| {name} | {n} | {wall:.1f} | {wall / max(n, 1):.2f} | "
                     f"{sizes[-1] if sizes else '—'} | {res.energy:.8f} |")
    lines += ["", "Where the time goes (seconds, share of wall time, number of calls):", "",
              "| stage | " + " | ".join(runs) + " |", "|---|" + "---|" * len(runs)]
    for stage in bench_vesk.STAGES:
        cells = [f"{c.spent[stage]:.2f} ({c.spent[stage] / w * 100:.0f} %, {c.calls[stage]})"
                 for _, w, c, _, _ in runs.values()]
        lines.append(f"| {stage} | " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n" + _bench.kept_notes(Path(args.out))
    _bench.write_report(args.out, text)
    print(text)

    write_validation(Path(args.validation), runs, prob, args.steps)


def write_validation(path, runs, prob, steps):
    (gres, _, _, _, gsteps), (cres, _, _, _, csteps) = runs["gpu"], runs["cpu"]
    gtraj, ctraj = gres.observables["trajectory"], cres.observables["trajectory"]
    lines = [
        VALIDATION_HEADING,
        "",
        f"H2O/STO-3G, frozen core of {prob.n_core} orbitals, {prob.n_act} active, "
        f"{prob.n_vir} external virtual, registry defaults, {steps} generators; energy after "
        "each step (fold and diagonalisation). Made by "
        "`PYTHONPATH=src python3 bench/bench_bralen_rotation.py` after "
        "`bash scripts/dev-build.sh` (the GPU backend on the NumPy stand-in). The first step picks the same generator and angle on both "
        "backends. Later choices may part ways: the GPU backend ranks by the determinant "
        "energy's slope, the CPU backend by the slope of its Hartree–Fock value, and the two "
        "conventions differ in sign on two- and three-body diagonal terms of the rotated "
        "operator. The same energies are not expected; both should fall toward FCI.",
        "",
        "| step | generator gpu / cpu | angle gpu | angle cpu | energy gpu (Eh) "
        "| energy cpu (Eh) | Δ (Eh) |",
        "|---|---|---|---|---|---|---|",
    ]
    index = {}
    for k in sorted((int(x) for x in set(gtraj) & set(ctraj))):
        ge, ce = gtraj[str(k)], ctraj[str(k)]
        gi = index.setdefault(repr(gsteps[k - 1][0]), len(index))
        ci = index.setdefault(repr(csteps[k - 1][0]), len(index))
        lines.append(f"| {k} | {gi} / {ci} | {gsteps[k - 1][1]:+.9f} | "
                     f"{csteps[k - 1][1]:+.9f} | {ge:.10f} | {ce:.10f} | {ge - ce:+.1e} |")
    lines.append("")
    lines.append("Generators are numbered in the order they first occur in this table.")
    section = "\n".join(lines) + "\n"
    text = path.read_text(encoding="utf-8") if path.exists() else ""
    at = text.find(VALIDATION_HEADING)
    if at >= 0:
        end = text.find("\n## ", at + len(VALIDATION_HEADING))
        text = text[:at] + section + (text[end + 1:] if end >= 0 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    _bench.write_report(path, text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Check the downfolders against exact PySCF energies.

Runs four groups of calculations and writes their tables to docs/validation.md
(and to stdout):

1. H2/STO-3G folded onto one active orbital (a two-level problem): vesk with one
   generator and harvil with many commutators must reach FCI.
2. LiH/STO-3G and H2O/STO-3G with a frozen core and a small active window:
   vesk and harvil next to CASCI (same window, no folding) and FCI, with the
   share of the external correlation E_FCI - E_CASCI that each recovers.
3. vesk on the CPU backend against the reference backend for a few steps: the
   generator chosen at each step, the angle and the checkpoint energies.
4. harvil with harvil_max_body 2 beside 3, every double that leaves the window
   folded, on H2O, N2, BeH2 and stretched LiH (CPU backend). `--body-only`
   refreshes just this table in an existing page.
4. pardine and dalvene: H2 on one active orbital against FCI, and LiH and H2O
   with the windows of group 2 beside CASCI and FCI, on both backends (dalvene's
   untruncated transforms are slow on the reference backend, so its larger runs
   use the CPU backend only; see --dalvene-*). `--folds-only` reruns this group
   alone and replaces its section of an existing report.
6. The default truncations of pardine and harvil beside higher ones on N2,
   stretched H2O and an H6 ring, where the defaults land far below FCI, and on
   N2 and HF/6-31G windows with virtuals outside, where pardine's higher
   truncation lands further above FCI (CPU backend). `--truncation-only`
   refreshes this section alone.

Usage: PYTHONPATH=src python3 scripts/validate_methods.py [--out PATH] [--vesk-steps 5,10,20]
(see --help for the run lengths; the reference backend's rotations are slow, so
the longer vesk runs use the CPU backend by default).
"""

from __future__ import annotations

import argparse
import math
from concurrent.futures import ProcessPoolExecutor
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# src for tesvar itself; bench for the report helpers the pages share.
for _folder in ("bench", "src"):
    if str(ROOT / _folder) not in sys.path:
        sys.path.insert(0, str(ROOT / _folder))

import _bench  # noqa: E402

H2 = [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]
LIH = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.595))]
H2O = [("O", (0.0, 0.0, 0.1173)), ("H", (0.0, 0.7572, -0.4692)), ("H", (0.0, -0.7572, -0.4692))]

N2 = [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.098))]
BEH2 = [("Be", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.326)), ("H", (0.0, 0.0, -1.326))]
LIH_STRETCHED = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 3.0))]

# name, atoms, n_act, n_act_elec for the body-rank comparison
BODY_SYSTEMS = [
    ("H2O", H2O, 4, 6),
    ("N2 (1.098 Å)", N2, 4, 6),
    ("BeH2 (1.326 Å)", BEH2, 4, 4),
    ("LiH (3.0 Å)", LIH_STRETCHED, 3, 2),
]

# name, atoms, n_act, n_act_elec (the frozen core follows from the electron count)
SYSTEMS = [
    ("LiH", LIH, 3, 2),
    ("H2O", H2O, 4, 6),
]


def options(**rem):
    """Every registry keyword at its default, overridden by `rem`."""
    from tesvar.input.keywords import Calculation

    base = {"basis": "sto-3g", "orbital_opt": False, "active_space": "manual"}
    base.update(rem)
    return Calculation.from_blocks({"charge": 0, "multiplicity": 1}, base, {}).rem


def problem(atoms, n_act, n_act_elec, basis="sto-3g"):
    from types import SimpleNamespace

    from tesvar.core.hamiltonian import build_problem

    rem = options(basis=basis, n_act=n_act, n_act_elec=n_act_elec)
    return build_problem(SimpleNamespace(rem=rem, molecule={"atoms": atoms}))


def exact(atoms, n_act, n_act_elec, basis="sto-3g"):
    """PySCF's RHF, CASCI (same window, canonical orbitals) and FCI energies."""
    from pyscf import fci, gto, mcscf, scf

    mol = gto.M(atom=[[s, xyz] for s, xyz in atoms], basis=basis, unit="Angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.verbose = 0
    e_hf = mf.kernel()
    mc = mcscf.CASCI(mf, n_act, n_act_elec)
    mc.verbose = 0
    e_cas = mc.kernel()[0]
    e_fci = fci.FCI(mf).kernel()[0]
    return e_hf, e_cas, e_fci


def backends():
    from tesvar.backends.heskin import Heskin
    from tesvar.backends.tomrel import Tomrel

    out = [Heskin()]
    cpu = Tomrel()
    if cpu.available():
        out.append(cpu)
    return out


class Recorder:
    """Passes every call to a backend and notes the generator and angle of each rotation."""

    def __init__(self, inner):
        self.inner = inner
        self.name = inner.name
        self.steps = []

    def __getattr__(self, attr):
        return getattr(self.inner, attr)

    def rotate_single(self, h, generator, theta, **kw):
        self.steps.append((generator, float(theta)))
        return self.inner.rotate_single(h, generator, theta, **kw)


def run(method_cls, rem, prob, backend):
    t0 = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = method_cls(rem).run(prob, backend)
    dt = time.perf_counter() - t0
    print(f"  {method_cls.name} on {backend.name}: {res.energy} ({dt:.1f} s)", file=sys.stderr, flush=True)
    return res, dt, [str(w.message) for w in caught]


def fmt_e(x):
    return "—" if x is None else f"{x:.8f}"


def two_level():
    lines = []
    from tesvar.methods.harvil import HARVIL
    from tesvar.methods.vesk import VESK

    prob = problem(H2, 1, 2)
    _, _, e_fci = exact(H2, 1, 2)
    lines += [
        "## H2/STO-3G on one active orbital (two-level problem)",
        "",
        f"PySCF FCI: {e_fci:.10f} Eh. No core, one active orbital, one external virtual.",
        "",
        "| method | backend | settings | energy (Eh) | E − E_FCI (Eh) | time (s) |",
        "|---|---|---|---|---|---|",
    ]
    for be in backends():
        rem = options(n_act=1, n_act_elec=2, n_generators=1, generator_pool="ccsd_screened")
        res, dt, _ = run(VESK, rem, prob, be)
        lines.append(f"| vesk | {be.name} | 1 generator | {fmt_e(res.energy)} | "
                     f"{res.energy - e_fci:+.2e} | {dt:.1f} |")
        for n_comm in (4, 12):
            rem = options(n_act=1, n_act_elec=2, harvil_externals_only=False,
                          harvil_band_lo=1e-4, harvil_band_hi=1.0, harvil_n_comm=n_comm)
            res, dt, _ = run(HARVIL, rem, prob, be)
            lines.append(f"| harvil | {be.name} | n_comm {n_comm}, max_body 2 | "
                         f"{fmt_e(res.energy)} | {res.energy - e_fci:+.2e} | {dt:.1f} |")
    lines.append("")
    return lines


FOLDED_HEADER = [
    "## Frozen core and a small active window",
    "",
    "Recovered = (E_CASCI − E) / (E_CASCI − E_FCI): the share of the correlation "
    "outside the window that the fold brings in (100 % = FCI).",
    "",
    "| system | window | method | backend | settings | energy (Eh) | E − E_FCI (mEh) "
    "| recovered | time (s) |",
    "|---|---|---|---|---|---|---|---|---|",
]

# harvil settings: externals_only, band, max_body (n_comm 3 throughout)
HARVIL_RUNS = [
    (True, (0.001, 0.01), 2),    # registry defaults
    (True, (1e-4, 1.0), 2),
    (False, (1e-4, 1.0), 2),
    (False, (1e-4, 1.0), 3),
]


def folded(index, vesk_steps, vesk_backends):
    from tesvar.methods.harvil import HARVIL
    from tesvar.methods.vesk import VESK

    lines = []
    name, atoms, n_act, n_act_elec = SYSTEMS[index]
    prob = problem(atoms, n_act, n_act_elec)
    e_hf, e_cas, e_fci = exact(atoms, n_act, n_act_elec)
    window = f"core {prob.n_core}, active ({n_act_elec}e, {n_act}o), {prob.n_vir} ext. virt."

    def row(method, backend, settings, energy, dt):
        rec = (e_cas - energy) / (e_cas - e_fci) * 100.0
        lines.append(f"| {name} | {window} | {method} | {backend} | {settings} | "
                     f"{fmt_e(energy)} | {(energy - e_fci) * 1e3:+.3f} | {rec:.1f} % | {dt} |")

    row("RHF", "PySCF", "", e_hf, "")
    row("CASCI", "PySCF", "same window", e_cas, "")
    row("FCI", "PySCF", "", e_fci, "")
    for be in backends():
        for ext, (lo, hi), max_body in HARVIL_RUNS:
            rem = options(n_act=n_act, n_act_elec=n_act_elec, harvil_externals_only=ext,
                          harvil_band_lo=lo, harvil_band_hi=hi, harvil_max_body=max_body)
            res, dt, warns = run(HARVIL, rem, prob, be)
            note = (f"externals_only {str(ext).lower()}, band [{lo:g}, {hi:g}), "
                    f"max_body {max_body}: {res.observables['n_folded']} doubles")
            if any("RAISED" in w for w in warns):
                note += ", rise warning"
            if any("no-op" in w for w in warns):
                note += ", no-op warning"
            row("harvil", be.name, note, res.energy, f"{dt:.1f}")
        if be.name in vesk_backends:
            k = max(vesk_steps)
            rem = options(n_act=n_act, n_act_elec=n_act_elec, n_generators=k,
                          checkpoints=list(vesk_steps))
            res, dt, _ = run(VESK, rem, prob, be)
            for step in sorted(vesk_steps):
                row("vesk", be.name, f"{step} generators, pool {res.observables['pool_size']}",
                    res.observables["trajectory"][str(step)], f"{dt:.1f}" if step == k else "")
    return lines


def cross_backend(steps=4):
    lines = []
    from tesvar.methods.vesk import VESK

    bes = backends()
    if len(bes) < 2:
        lines += ["## CPU against reference backend", "", "CPU backend unavailable; skipped.", ""]
        return lines
    name, atoms, n_act, n_act_elec = SYSTEMS[0]
    prob = problem(atoms, n_act, n_act_elec)
    rem = options(n_act=n_act, n_act_elec=n_act_elec, n_generators=steps,
                  checkpoints=list(range(1, steps + 1)))
    runs = {}
    for be in bes:
        rec = Recorder(be)
        res, dt, _ = run(VESK, rem, prob, rec)
        pool = __import__("tesvar.core.amplitudes", fromlist=["x"]).screened_doubles_pool(
            prob, kind=rem["generator_pool"], tol=rem["pool_tol"])
        chosen = [pool.index(g) for g, _ in rec.steps]
        runs[be.name] = (chosen, [t for _, t in rec.steps], res.observables["trajectory"], dt)
    ref, cpu = runs["openfermion"], runs["cpu"]
    lines += [
        f"## CPU against reference backend ({name}, vesk, {steps} steps)",
        "",
        "| step | generator (ref / cpu) | angle ref | angle cpu | energy ref (Eh) | "
        "energy cpu (Eh) | ΔE (Eh) |",
        "|---|---|---|---|---|---|---|",
    ]
    for s in range(steps):
        k = str(s + 1)
        e_r, e_c = ref[2][k], cpu[2][k]
        lines.append(f"| {k} | {ref[0][s]} / {cpu[0][s]} | {ref[1][s]:+.9f} | {cpu[1][s]:+.9f} | "
                     f"{e_r:.10f} | {e_c:.10f} | {e_c - e_r:+.1e} |")
    same = ref[0] == cpu[0]
    lines += ["", f"Same generator sequence: {'yes' if same else 'NO'}. "
              f"Wall time: reference {ref[3]:.1f} s, cpu {cpu[3]:.1f} s.", ""]
    return lines


BODY_HEADING = "## harvil: body-rank cap 2 against 3"


def body_rank(index):
    """One row: harvil with every double that leaves the window, max_body 2 and 3."""
    from tesvar.backends.tomrel import Tomrel
    from tesvar.methods.harvil import HARVIL

    name, atoms, n_act, n_act_elec = BODY_SYSTEMS[index]
    prob = problem(atoms, n_act, n_act_elec)
    _, e_cas, e_fci = exact(atoms, n_act, n_act_elec)
    backend = Tomrel()
    cells = []
    n_folded = None
    for max_body in (2, 3):
        rem = options(n_act=n_act, n_act_elec=n_act_elec, harvil_externals_only=False,
                      harvil_band_lo=1e-4, harvil_band_hi=1.0, harvil_max_body=max_body)
        res, dt, _ = run(HARVIL, rem, prob, backend)
        n_folded = res.observables["n_folded"]
        cells.append(f"{(res.energy - e_fci) * 1e3:+.2f} | "
                     f"{res.observables['dE_hf_mHa']:+.2f} | {dt:.1f}")
    window = f"core {prob.n_core}, ({n_act_elec}e, {n_act}o), {prob.n_vir} ext. virt."
    return (f"| {name} | {window} | {n_folded} | {(e_cas - e_fci) * 1e3:+.2f} | "
            + " | ".join(cells) + " |")


def body_section():
    lines = [
        BODY_HEADING,
        "",
        "Every double that leaves the window folded (`harvil_externals_only false`, band "
        "[1e-4, 1)), `harvil_n_comm 3`, CPU backend (the reference backend gives the same "
        "energies). Differences to PySCF FCI in mEh; ΔE_HF is the `dE_hf_mHa` observable, "
        "the change of the determinant energy made by the fold.",
        "",
        "| system | window | doubles | CASCI − FCI | max_body 2: E − FCI | ΔE_HF | time (s) "
        "| max_body 3: E − FCI | ΔE_HF | time (s) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    with ProcessPoolExecutor(max_workers=min(4, len(BODY_SYSTEMS))) as pool:
        lines += list(pool.map(body_rank, range(len(BODY_SYSTEMS))))
    lines.append("")
    return lines


TRUNCATION_HEADING = "## Default truncations against higher ones"

_HALF_ANGLE = math.radians(104.5) / 2
H2O_STRETCHED = [("O", (0.0, 0.0, 0.0)),
                 ("H", (0.0, 1.8 * math.sin(_HALF_ANGLE), 1.8 * math.cos(_HALF_ANGLE))),
                 ("H", (0.0, -1.8 * math.sin(_HALF_ANGLE), 1.8 * math.cos(_HALF_ANGLE)))]
H6_RING = [("H", (2.0 * math.cos(k * math.pi / 3), 2.0 * math.sin(k * math.pi / 3), 0.0))
           for k in range(6)]

N2_11 = [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.1))]

# name, atoms, n_act, n_act_elec, whether harvil runs too, basis
TRUNCATION_SYSTEMS = [
    ("N2 (1.1 Å)", N2_11, 6, 6, False, "sto-3g"),
    ("N2 (1.6 Å)", [("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.6))], 6, 6, False, "sto-3g"),
    ("H2O (O–H 1.8 Å)", H2O_STRETCHED, 4, 6, True, "sto-3g"),
    ("H6 ring (2.0 Å)", H6_RING, 6, 6, False, "sto-3g"),
    ("N2 (1.1 Å)", N2_11, 6, 10, False, "sto-3g"),
    ("HF/6-31G (0.917 Å)", [("F", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.917))], 6, 8, False,
     "6-31g"),
]


def truncation(index):
    """Rows for one system: pardine at its default truncation and at 4/4, and
    for H2O harvil with every double that leaves the window at max_body 2 and 3."""
    from tesvar.backends.tomrel import Tomrel
    from tesvar.methods.harvil import HARVIL
    from tesvar.methods.pardine import Pardine

    name, atoms, n_act, n_act_elec, with_harvil, basis = TRUNCATION_SYSTEMS[index]
    prob = problem(atoms, n_act, n_act_elec, basis)
    _, e_cas, e_fci = exact(atoms, n_act, n_act_elec, basis)
    window = f"core {prob.n_core}, ({n_act_elec}e, {n_act}o), {prob.n_vir} ext. virt."
    backend = Tomrel()
    lines = []

    def row(method, settings, res, dt, warns):
        settings += ", warning" if warns else ""
        lines.append(f"| {name} | {window} | {(e_cas - e_fci) * 1e3:+.2f} | {method} | "
                     f"{settings} | {fmt_e(res.energy)} | {(res.energy - e_fci) * 1e3:+.2f} | "
                     f"{dt:.1f} |")

    for n in (2, 4):
        rem = options(basis=basis, n_act=n_act, n_act_elec=n_act_elec, method="pardine",
                      ccsd_n_comm=n, ccsd_max_body=n)
        res, dt, warns = run(Pardine, rem, prob, backend)
        row("pardine", f"ccsd_n_comm {n}, ccsd_max_body {n}"
            + (" (defaults)" if n == 2 else ""), res, dt, warns)
    if with_harvil:
        for max_body in (2, 3):
            rem = options(basis=basis, n_act=n_act, n_act_elec=n_act_elec,
                          harvil_externals_only=False, harvil_band_lo=1e-4, harvil_band_hi=1.0,
                          harvil_max_body=max_body)
            res, dt, warns = run(HARVIL, rem, prob, backend)
            row("harvil", f"harvil_max_body {max_body}, every double leaving the window "
                f"({res.observables['n_folded']})", res, dt, warns)
    return lines


def truncation_section():
    lines = [
        TRUNCATION_HEADING,
        "",
        "The truncated transforms are not isospectral: at the defaults the error need not "
        "be small or positive, and the higher truncation does not always bring the energy "
        "closer to FCI. CPU backend, RHF orbitals, STO-3G unless the system names another "
        "basis, pardine's registry pool (`ccsd_screened`, `pool_tol` 0.001); harvil folds "
        "every double that leaves the window (`harvil_externals_only false`, band [1e-4, 1)). "
        "H2O: angle 104.5°; H6: regular hexagon of side 2.0 Å. Differences to PySCF FCI in "
        "mEh. No run warns unless its settings say so.",
        "",
        "| system | window | CASCI − FCI | method | settings | energy (Eh) | E − FCI "
        "| time (s) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    with ProcessPoolExecutor(max_workers=min(4, len(TRUNCATION_SYSTEMS))) as pool:
        for part in pool.map(truncation, range(len(TRUNCATION_SYSTEMS))):
            lines += part
    lines.append("")
    return lines


FOLDS_TITLE = "## pardine and dalvene"


def folds(index, dalvene_iterate, dalvene_seed):
    """Rows for pardine and dalvene: index None is H2 on one active orbital,
    otherwise the system SYSTEMS[index] with its frozen core and window."""
    from tesvar.methods.dalvene import DALVENE
    from tesvar.methods.pardine import Pardine

    lines = []
    if index is None:
        name, atoms, n_act, n_act_elec = "H2", H2, 1, 2
    else:
        name, atoms, n_act, n_act_elec = SYSTEMS[index]
    prob = problem(atoms, n_act, n_act_elec)
    e_hf, e_cas, e_fci = exact(atoms, n_act, n_act_elec)
    window = f"core {prob.n_core}, active ({n_act_elec}e, {n_act}o), {prob.n_vir} ext. virt."

    def row(method, backend, settings, energy, dt):
        rec = (e_cas - energy) / (e_cas - e_fci) * 100.0 if e_cas != e_fci else float("nan")
        lines.append(f"| {name} | {window} | {method} | {backend} | {settings} | "
                     f"{fmt_e(energy)} | {(energy - e_fci) * 1e3:+.6f} | {rec:.1f} % | {dt} |")

    row("RHF", "PySCF", "", e_hf, "")
    row("CASCI", "PySCF", "same window", e_cas, "")
    row("FCI", "PySCF", "", e_fci, "")
    pardine_runs = [(4, 4, 0.0)] if index is None else [(2, 2, 0.001), (4, 4, 0.001)]
    for be in backends():
        for n_comm, max_body, tol in pardine_runs:
            rem = options(n_act=n_act, n_act_elec=n_act_elec, method="pardine", ccsd_n_comm=n_comm,
                          ccsd_max_body=max_body, pool_tol=tol)
            res, dt, _ = run(Pardine, rem, prob, be)
            obs = res.observables
            row("pardine", be.name, f"n_comm {n_comm}, max_body {max_body}, pool_tol {tol:g}: "
                f"{obs['cluster_terms']} amplitudes, Im {obs['eigenvalue_imag']:.1e}, "
                f"non-Hermiticity {obs['nonhermiticity_l1']:.3f}", res.energy, f"{dt:.1f}")
        runs = []
        if index is None or (name, be.name) in dalvene_iterate:
            runs.append(1e-6 if index is not None else 1e-7)
        if index is None or (name, be.name) in dalvene_seed:
            runs.append(0.0)
        for tol in runs:
            rem = options(n_act=n_act, n_act_elec=n_act_elec, method="dalvene",
                          pool_tol=0.0 if index is None else 0.001, dalvene_residual_tol=tol)
            res, dt, warns = run(DALVENE, rem, prob, be)
            obs = res.observables
            note = f"{obs['n_amplitudes']} amplitudes, bch_order 6, "
            if tol > 0:
                note += (f"residual tol {tol:g}: {obs['projective_iterations']} iterations, "
                         f"final {obs['final_residual']:.1e}")
            else:
                note += "seed amplitudes (no iteration)"
            if warns:
                note += ", warning"
            row("dalvene", be.name, note, res.energy, f"{dt:.1f}")
    return lines


def folds_section(dalvene_iterate, dalvene_seed):
    lines = [
        FOLDS_TITLE,
        "",
        "Same columns as above; E − E_FCI in mEh. pardine's energy is the eigenvalue with the "
        "smallest real part of its non-Hermitian active operator and may lie below FCI. "
        "dalvene's iteration stops when the norm of the projective residuals "
        "r_μ = −⟨HF|τ_μ† H̄|HF⟩ falls below the tolerance.",
        "",
        "| system | window | method | backend | settings | energy (Eh) | E − E_FCI (mEh) "
        "| recovered | time (s) |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    with ProcessPoolExecutor(max_workers=1 + len(SYSTEMS)) as pool:
        jobs = [pool.submit(folds, None, dalvene_iterate, dalvene_seed)]
        jobs += [pool.submit(folds, i, dalvene_iterate, dalvene_seed) for i in range(len(SYSTEMS))]
        for job in jobs:
            lines += job.result()
    lines.append("")
    return lines


def replace_section(text, title, section):
    """`text` with its section under `title` (up to the next "## " heading)
    replaced by `section`, or with `section` put before "## Notes"."""
    start = text.find("\n" + title + "\n")
    body = "\n".join(section) + "\n"
    if start >= 0:
        end = text.find("\n## ", start + 1)
        return text[:start + 1] + body + (text[end + 1:] if end >= 0 else "")
    at = text.find("\n## Notes")
    return (text.rstrip("\n") + "\n\n" + body) if at < 0 else text[:at + 1] + body + text[at + 1:]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(ROOT / "docs" / "validation.md"))
    ap.add_argument("--vesk-steps", default="5,10,20",
                    help="checkpoints of the folded vesk runs (the last is the run length)")
    ap.add_argument("--vesk-backends", default="cpu",
                    help="backends for the folded vesk runs; the reference one is slow")
    ap.add_argument("--cross-steps", type=int, default=4)
    ap.add_argument("--body-only", action="store_true",
                    help="refresh only the max_body 2 against 3 table of an existing page")
    ap.add_argument("--dalvene-iterate", default="LiH:cpu",
                    help="system:backend pairs for dalvene with its residual iteration")
    ap.add_argument("--dalvene-seed", default="LiH:cpu,LiH:openfermion,H2O:cpu",
                    help="system:backend pairs for dalvene on its seed amplitudes")
    ap.add_argument("--folds-only", action="store_true",
                    help="rerun only the pardine/dalvene section of an existing report")
    ap.add_argument("--truncation-only", action="store_true",
                    help="rerun only the section on the default truncations")
    args = ap.parse_args(argv)
    pairs = lambda text: {tuple(x.split(":")) for x in text.split(",") if x}  # noqa: E731
    dalvene_iterate, dalvene_seed = pairs(args.dalvene_iterate), pairs(args.dalvene_seed)
    if args.folds_only:
        out = Path(args.out)
        text = out.read_text(encoding="utf-8") if out.exists() else ""
        text = replace_section(text, FOLDS_TITLE, folds_section(dalvene_iterate, dalvene_seed))
        out.write_text(text, encoding="utf-8")
        print(text)
        return

    if args.truncation_only:
        out = Path(args.out)
        text = out.read_text(encoding="utf-8") if out.exists() else ""
        text = replace_section(text, TRUNCATION_HEADING, truncation_section())
        out.write_text(text, encoding="utf-8")
        print(text)
        return

    if args.body_only:
        out = Path(args.out)
        text = out.read_text(encoding="utf-8") if out.exists() else ""
        text = replace_section(text, BODY_HEADING, body_section())
        out.write_text(text, encoding="utf-8")
        print(text)
        return

    lines = [
        "# Validation of the downfolders",
        "",
        "Made by `PYTHONPATH=src python3 scripts/validate_methods.py` after "
        "`bash scripts/dev-build.sh` (rerun it to refresh this page). Geometries in Angstrom: H2 0.74; "
        "LiH 1.595; H2O O–H 0.958, angle 104.5°. STO-3G, RHF orbitals "
        "(no orbital optimisation). Energies in hartree.",
        "",
    ]
    steps = [int(x) for x in args.vesk_steps.split(",")]
    vesk_backends = args.vesk_backends.split(",")
    # The sections are independent; run them side by side.
    with ProcessPoolExecutor(max_workers=2 + len(SYSTEMS)) as pool:
        jobs = [pool.submit(two_level), pool.submit(cross_backend, args.cross_steps)]
        jobs += [pool.submit(folded, i, steps, vesk_backends) for i in range(len(SYSTEMS))]
        parts = [job.result() for job in jobs]
    lines += parts[0] + parts[1] + FOLDED_HEADER
    for part in parts[2:]:
        lines += part
    lines.append("")
    lines += body_section()
    lines += folds_section(dalvene_iterate, dalvene_seed)
    lines += truncation_section()
    text = "\n".join(lines) + "\n" + _bench.kept_notes(Path(args.out))
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text, encoding="utf-8")
    print(text)


if __name__ == "__main__":
    main()

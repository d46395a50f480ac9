#!/usr/bin/env python3
"""Check the projective eigensolver sotran against exact energies.

Runs sotran in both forms and with its three pools on small molecules and
writes a table beside PySCF's FCI (and, for a frozen window, CASCI and the exact
lowest energy of the folded active Hamiltonian) into the "## sotran" section
at the end of docs/validation.md (replaced on each run; the rest of the page is
left alone).

Usage: PYTHONPATH=src python3 scripts/validate_sotran.py [--out PATH]
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from pathlib import Path
from types import SimpleNamespace

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT / "src") not in sys.path:
    sys.path.insert(0, str(ROOT / "src"))

H2 = [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]
H4 = [("H", (0.0, 0.0, 1.0 * i)) for i in range(4)]
LIH = [("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.595))]
H2O = [("O", (0.0, 0.0, 0.1173)), ("H", (0.0, 0.7572, -0.4692)), ("H", (0.0, -0.7572, -0.4692))]

# name, atoms, window (n_act, n_act_elec) or None for the whole molecule
SYSTEMS = [
    ("H2", H2, None),
    ("H4 chain 1.0 Å", H4, None),
    ("LiH", LIH, None),
    ("LiH", LIH, (3, 2)),
    ("H2O", H2O, (4, 6)),
]
RUNS = [(True, "sd"), (True, "d"), (True, "gsd"), (False, "sd"), (False, "d"), (False, "gsd")]
RES_TOL = 1e-7

SECTION = "## sotran beside FCI"


def options(**rem):
    from tesvar.input.keywords import Calculation

    base = {"basis": "sto-3g", "orbital_opt": False}
    base.update(rem)
    return Calculation.from_blocks({"charge": 0, "multiplicity": 1}, base, {}).rem


def build(atoms, window):
    from tesvar.core.hamiltonian import build_problem

    if window is None:
        rem = options(active_space="full")
    else:
        rem = options(active_space="manual", n_act=window[0], n_act_elec=window[1])
    return build_problem(SimpleNamespace(rem=rem, molecule={"atoms": atoms}))


def exact(atoms, window):
    from pyscf import fci, gto, mcscf, scf

    mol = gto.M(atom=[[s, xyz] for s, xyz in atoms], basis="sto-3g", unit="Angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.verbose = 0
    mf.kernel()
    e_fci = fci.FCI(mf).kernel()[0]
    e_cas = None
    if window is not None:
        mc = mcscf.CASCI(mf, *window)
        mc.verbose = 0
        e_cas = mc.kernel()[0]
    return e_fci, e_cas


def section():
    from tesvar.core.analysis import fci_energy
    from tesvar.methods import sotran

    class Backend:
        name = "openfermion"

    # Load OpenFermion and the sector builder before anything is timed.
    sotran._numpy_reference_sotran(build(H2, None), hermitian=True, pool_kind="sd", max_iter=100,
                                   res_tol=1e-6)
    lines = [
        SECTION,
        "",
        "Made by `PYTHONPATH=src python3 scripts/validate_sotran.py` after "
        "`bash scripts/dev-build.sh` (rerun it to refresh this section). STO-3G, RHF orbitals, geometries as above (H4: linear chain, 1.0 Å spacing). "
        f"sotran_res_tol {RES_TOL:g}, sotran_max_iter 100. E_active is the exact lowest energy "
        "of the active Hamiltonian that sotran solves (FCI for a whole molecule; for a frozen "
        "window the folded operator, which here equals CASCI). Unitary = `sotran_hermitian "
        "true`, similarity = `false`. Energies in hartree, differences in mEh.",
        "",
        "| system | window | form | pool | energy (Eh) | E − E_FCI (mEh) | E − E_active (mEh) "
        "| iterations | time (s) |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for name, atoms, window in SYSTEMS:
        prob = build(atoms, window)
        e_fci, e_cas = exact(atoms, window)
        H, n_so, n_elec = sotran._active_hamiltonian(prob)
        e_active = fci_energy(H, n_so, n_elec)
        if window is None:
            where = f"all {prob.n_act} orbitals ({prob.n_elec}e)"
        else:
            where = (f"core {prob.n_core}, active ({window[1]}e, {window[0]}o), "
                     f"{prob.n_vir} ext. virt.")
        lines.append(f"| {name} | {where} | FCI (PySCF) | | {e_fci:.8f} | +0.000 | | | |")
        if e_cas is not None:
            lines.append(f"| {name} | {where} | CASCI (PySCF) | | {e_cas:.8f} | "
                         f"{(e_cas - e_fci) * 1e3:+.3f} | {(e_cas - e_active) * 1e3:+.3f} | | |")
        for hermitian, pool in RUNS:
            rem = options(sotran_hermitian=hermitian, sotran_pool=pool, sotran_res_tol=RES_TOL)
            t0 = time.perf_counter()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                res = sotran.SOTRAN(rem).run(prob, Backend())
            dt = time.perf_counter() - t0
            it = str(res.observables["iterations"])
            if any("did not converge" in str(w.message) for w in caught):
                it += " (not converged)"
            form = "unitary" if hermitian else "similarity"
            lines.append(f"| {name} | {where} | {form} | {pool} | {res.energy:.8f} | "
                         f"{(res.energy - e_fci) * 1e3:+.3f} | "
                         f"{(res.energy - e_active) * 1e3:+.4f} | {it} | {dt:.2f} |")
            print(lines[-1], file=sys.stderr, flush=True)
    lines += [
        "",
        "- With two electrons the similarity form is exact (H2 here; tests/test_sotran_solve.py "
        "checks H2/6-31G and HeH+ too): its singles and doubles commute, and their product "
        "of exponentials is the full coupled-cluster wave function. For H2/STO-3G the "
        "unitary form is exact as well (one double, one rotation angle).",
        "- In a frozen window sotran solves the folded active Hamiltonian; with the "
        "projection onto the Hartree–Fock values of the external orbitals that operator "
        "has the CASCI energy, so E − E_active is the error of the solver and E − E_FCI "
        "mostly the window's.",
        "- The unitary energy is an expectation value, so it never falls below E_active; the "
        "factorised unitary ansatz with singles and doubles stays at most about 0.1 mEh above "
        "it here (H4 0.09 mEh, LiH 0.01 mEh). The similarity form is not variational.",
        "- \"gsd\" gives the same energies as \"sd\": of the generalised pool only the "
        "excitations that move the reference enter, and in the unitary form the reversed "
        "copy of each (the same generator up to sign) is left out.",
        "",
    ]
    return lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(ROOT / "docs" / "validation.md"))
    args = ap.parse_args(argv)
    path = Path(args.out)
    text = path.read_text(encoding="utf-8") if path.exists() else ""
    at = text.find("\n" + SECTION)
    head = text if at < 0 else text[:at]
    new = head.rstrip("\n") + "\n\n" + "\n".join(section())
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(new, encoding="utf-8")
    print(new[len(head):])


if __name__ == "__main__":
    main()

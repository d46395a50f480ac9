"""Build the problem a method run receives: RHF, orbitals, integrals, Hamiltonian.

The calculation handed to :func:`build_problem` needs two attributes:

``molecule``
    dict with ``"atoms"``: a list of ``(symbol, (x, y, z))`` pairs, coordinates
    in Angstrom (this is the layout the input parser produces), and optionally
    ``"charge"`` and ``"multiplicity"``.
``rem``
    the option dictionary carrying every registry keyword. Charge and
    multiplicity are read from here (the calculation record has already merged
    the ``$molecule`` values in); a ``rem`` lacking them falls back on the
    molecule block.

Orbitals are ordered core, active, virtual. The Hamiltonian is over all
spin-orbitals (2p = orbital p spin up, 2p+1 = spin down) in canonical normal
order (creators then annihilators, each in descending index), with equal
terms merged and coefficients of magnitude below 1e-12 dropped; the nuclear
repulsion sits under the empty term.

``e_ref`` is the energy of the reference determinant (the lowest
``n_elec // 2`` spatial orbitals doubly occupied) in the orbitals the
Hamiltonian is built in. Without orbital optimisation that is the RHF energy;
after CASSCF orbital optimisation it is the determinant energy in the
optimised orbitals, so that it always equals the expectation value of
``hamiltonian.terms`` on the reference determinant. Optimised orbitals are afterwards rotated inside the
core, active occupied, active virtual and outer virtual blocks so that the
reference Fock matrix is diagonal within each block; ``extras["eps"]`` is the
diagonal of the reference Fock matrix in the orbitals used.

``extras["qforte_geometry"]`` is the atom list only when the problem is the
full-space molecule that QForte would rebuild from it (with ``qforte_basis``,
``qforte_charge`` and ``qforte_multiplicity``); otherwise None.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, Set

import numpy as np

from tesvar._text import clip as _clip
from tesvar.backends.base import FermionOp

_CUT = 1e-12
# Off-diagonal Fock elements below this count as already canonical.
_CANONICAL_TOL = 1e-8
# Size of the random orbital rotations that seed the extra CASSCF starts.
_MULTISTART_KICK = 0.05


class ProblemError(ValueError):
    """An input that describes no problem these methods can solve.

    ``about`` names the input entries at fault, so that a caller holding the
    input text can point at their lines: ``("atom", k)`` for the k-th atom
    (from 1), or a keyword name such as ``"charge"`` or ``"n_act"``.
    """

    def __init__(self, message: str, about=()):
        super().__init__(message)
        self.about = tuple(about)


@dataclass
class MolecularHamiltonian:
    """A fermionic operator over spin-orbitals; ``terms`` is a FermionOp dict."""

    terms: FermionOp


@dataclass
class Problem:
    """Everything a method run reads about the molecule."""

    hamiltonian: MolecularHamiltonian
    occupied: Set[int]
    n_orb: int
    n_elec: int
    n_core: int
    n_vir: int
    n_act: int
    n_act_elec: int
    e_ref: float
    extras: Dict[str, Any] = field(default_factory=dict)


# ---------------------------------------------------------------- Hamiltonian


def spin_orbital_terms(h1: np.ndarray, eri: np.ndarray, e_nuc: float) -> FermionOp:
    """Spin-orbital Hamiltonian in canonical normal order from spatial integrals.

    H = e_nuc + sum h_pq a+_ps a_qs + 1/2 sum (pq|rs) a+_ps a+_rt a_st a_qs,
    with ``eri`` in chemists' notation. Terms that are equal as operators are
    merged (swapping two creators or two annihilators flips the sign).
    """
    h1 = np.asarray(h1, dtype=float)
    n = h1.shape[0]
    eri = np.asarray(eri, dtype=float).reshape(n, n, n, n)
    terms: FermionOp = {(): complex(e_nuc)}

    # One-body part: spin-diagonal copies of h_pq.
    p, q = np.nonzero(np.abs(h1) >= _CUT)
    vals = h1[p, q]
    for sigma in (0, 1):
        for a, b, v in zip((2 * p + sigma).tolist(), (2 * q + sigma).tolist(), vals.tolist()):
            terms[((a, 1), (b, 0))] = complex(v)

    # Two-body part: a+_P a+_R a_S a_Q with P=2p+s, Q=2q+s, R=2r+t, S=2s+t.
    p, q, r, s = np.nonzero(eri)
    vals = 0.5 * eri[p, q, r, s]
    nso = 2 * n
    keys, coefs = [], []
    for sig in (0, 1):
        for tau in (0, 1):
            P, Q, R, S = 2 * p + sig, 2 * q + sig, 2 * r + tau, 2 * s + tau
            ok = (P != R) & (S != Q)
            P, Q, R, S, v = P[ok], Q[ok], R[ok], S[ok], vals[ok]
            c1, c2 = np.maximum(P, R), np.minimum(P, R)
            a1, a2 = np.maximum(S, Q), np.minimum(S, Q)
            sign = np.where(P > R, 1.0, -1.0) * np.where(S > Q, 1.0, -1.0)
            keys.append(((c1 * nso + c2) * nso + a1) * nso + a2)
            coefs.append(sign * v)
    if keys:
        allkeys = np.concatenate(keys)
        uniq, inverse = np.unique(allkeys, return_inverse=True)
        summed = np.bincount(inverse, weights=np.concatenate(coefs), minlength=uniq.size)
        keep = np.abs(summed) >= _CUT
        uniq, summed = uniq[keep], summed[keep]
        a2 = uniq % nso
        rest = uniq // nso
        a1 = rest % nso
        rest //= nso
        c2 = rest % nso
        c1 = rest // nso
        for i, j, k, l, v in zip(c1.tolist(), c2.tolist(), a1.tolist(), a2.tolist(),
                                 summed.tolist()):
            terms[((i, 1), (j, 1), (k, 0), (l, 0))] = complex(v)
    return terms


def determinant_energy(h1: np.ndarray, eri: np.ndarray, e_nuc: float, n_docc: int) -> float:
    """Energy of the determinant with the lowest ``n_docc`` orbitals doubly occupied."""
    o = slice(0, n_docc)
    n = h1.shape[0]
    eri = eri.reshape(n, n, n, n)
    j = np.einsum("iijj->", eri[o, o, o, o])
    k = np.einsum("ijji->", eri[o, o, o, o])
    return float(e_nuc + 2.0 * np.trace(h1[o, o]) + 2.0 * j - k)


def _fock(h1: np.ndarray, eri: np.ndarray, n_docc: int) -> np.ndarray:
    o = slice(0, n_docc)
    return (h1 + 2.0 * np.einsum("pqii->pq", eri[:, :, o, o])
            - np.einsum("piiq->pq", eri[:, o, o, :]))


# ------------------------------------------------------------------ geometry


def _read_int(rem: dict, molecule: dict, key: str, default: int) -> int:
    value = rem[key] if key in rem else molecule.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{key} must be an integer, not {value!r}")
    return value


def _atoms(molecule: dict) -> list:
    atoms = molecule.get("atoms")
    if not atoms:
        raise ValueError("the $molecule block holds no atoms")
    out = []
    for entry in atoms:
        sym, xyz = entry
        out.append((str(sym), tuple(float(c) for c in xyz)))
    return out


# Atoms nearer than this (Angstrom) sit on one point: their repulsion diverges.
_COINCIDENT = 1e-5


def _nuclear_charge(symbol: str):
    """Protons of an atom label (digits allowed, as in H1); 0 for a ghost
    (X-H, GHOST-H); None when the label names no element."""
    from pyscf.data.elements import ELEMENTS_PROTON

    known = {name.upper(): z for name, z in ELEMENTS_PROTON.items() if z > 0}
    letters = "".join(ch for ch in symbol.upper() if ch.isalpha())
    if letters in known:
        return known[letters]
    for ghost in ("GHOST", "X"):
        if letters.startswith(ghost) and letters[len(ghost):] in known:
            return 0
    return None


def _check_atoms(atoms: list, charge: int, multiplicity: int) -> None:
    """Refuse what the integral library would reject with an unhelpful message."""
    protons = []
    for k, (sym, _) in enumerate(atoms, start=1):
        z = _nuclear_charge(sym)
        if z is None:
            raise ProblemError(f"unknown element {_clip(sym)!r} (atom {k})", [("atom", k)])
        protons.append(z)
    for i in range(len(atoms)):
        for j in range(i + 1, len(atoms)):
            if protons[i] and protons[j] and math.dist(atoms[i][1], atoms[j][1]) < _COINCIDENT:
                raise ProblemError(f"atoms {i + 1} ({atoms[i][0]}) and {j + 1} ({atoms[j][0]}) "
                                   f"are at the same position {atoms[i][1]}", [("atom", j + 1)])
    n_elec = sum(protons) - charge
    unpaired = multiplicity - 1
    count = f"{n_elec} electron" + ("" if n_elec == 1 else "s")
    if n_elec <= 0:
        raise ProblemError(f"charge {charge} leaves {'no electrons' if n_elec == 0 else count}: "
                           f"the nuclei carry {sum(protons)} protons", ["charge"])
    if unpaired > n_elec:
        raise ProblemError(f"charge {charge} leaves {count}, too few for multiplicity "
                           f"{multiplicity} ({unpaired} unpaired electrons)", ["multiplicity"])
    if (n_elec - unpaired) % 2:
        raise ProblemError(f"charge {charge} leaves {count}, which multiplicity {multiplicity} "
                           f"cannot hold: {unpaired} unpaired electrons need an "
                           f"{'even' if unpaired % 2 == 0 else 'odd'} electron count",
                           ["charge", "multiplicity"])


def _make_molecule(atoms: list, basis: str, charge: int, multiplicity: int):
    from pyscf import gto

    what = f"basis {_clip(basis)!r}, charge {charge}, multiplicity {multiplicity}"
    try:
        _check_atoms(atoms, charge, multiplicity)
        with warnings.catch_warnings():
            # The library suggests installing a basis-set download tool when a
            # basis lacks an element; the error that follows says enough.
            warnings.filterwarnings("ignore", message="Basis may be available")
            return gto.M(atom=[[s, xyz] for s, xyz in atoms], basis=basis, charge=charge,
                         spin=multiplicity - 1, unit="Angstrom", verbose=0)
    except Exception as exc:  # PySCF raises assorted types for bad atoms/basis/charge
        reason = str(exc).strip() or type(exc).__name__
        if len(basis) > 80:
            reason = reason.replace(basis, _clip(basis))
        about = exc.about if isinstance(exc, ProblemError) else ["basis"]
        raise ProblemError(f"cannot build the molecule ({what}): {reason}", about) from exc


# -------------------------------------------------------------- active space


def _check_window(n_orb: int, n_elec: int, n_act: int, n_act_elec: int) -> int:
    """Validate an active window and return its frozen-core count."""
    if n_act < 1:
        raise ProblemError(f"n_act must be at least 1, not {n_act}", ["n_act"])
    if n_act_elec < 0:
        raise ProblemError(f"n_act_elec must not be negative, not {n_act_elec}", ["n_act_elec"])
    if n_act_elec > n_elec:
        raise ProblemError(f"n_act_elec={n_act_elec} exceeds the {n_elec} electrons "
                           "of the molecule", ["n_act_elec"])
    if (n_elec - n_act_elec) % 2:
        raise ProblemError(f"n_act_elec={n_act_elec} leaves an odd number of core electrons "
                           f"({n_elec - n_act_elec}); the frozen core must be closed-shell",
                           ["n_act_elec"])
    if n_act_elec > 2 * n_act:
        raise ProblemError(f"n_act_elec={n_act_elec} does not fit into n_act={n_act} "
                           f"orbitals (at most {2 * n_act})", ["n_act_elec", "n_act"])
    n_core = (n_elec - n_act_elec) // 2
    if n_core + n_act > n_orb:
        raise ProblemError(f"active window of n_act={n_act} orbitals after {n_core} core "
                           f"orbitals exceeds the {n_orb} orbitals of the basis", ["n_act"])
    return n_core


# A determinant of the exact diagonalisation and of vesk's angle search, and a
# Majorana monomial of the GPU backend, each fit 64 spin-orbitals. Refused as
# soon as the sizes are known: the SCF of so large a basis alone can take
# minutes, and the run would otherwise stop deep inside with no keyword named.
def _spin_orbital_limit() -> int:
    from tesvar.core._detspace import MAX_SPIN_ORBITALS

    return int(MAX_SPIN_ORBITALS)


def _check_electrons_fit(n_elec: int, n_orb: int, charge: int, basis) -> None:
    """Refuse a charge that leaves more electrons than the basis holds.

    The SCF would otherwise fail on its occupations, or a window check would
    blame n_act, while the fault is the charge.
    """
    if n_elec > 2 * n_orb:
        raise ProblemError(f"charge {charge} leaves {n_elec} electrons, more than the "
                           f"{2 * n_orb} that basis {_clip(str(basis))!r} holds ({n_orb} "
                           f"orbitals)", ["charge"])


def _check_basis_width(rem: dict, n_orb: int) -> None:
    """Refuse a basis too wide for the method and backend, which hold every orbital."""
    limit = _spin_orbital_limit()
    if 2 * n_orb <= limit:
        return
    method, backend = rem.get("method"), rem.get("backend")
    if backend == "gpu" and method != "sotran":  # sotran reads only the backend's name
        who = "backend gpu"
    elif method == "vesk" and backend in ("openfermion", "cpu"):
        who = f"vesk's angle search on backend {backend}"
    else:
        return
    raise ProblemError(f"basis {_clip(str(rem.get('basis', 'sto-3g')))!r} gives {n_orb} "
                       f"orbitals ({2 * n_orb} spin-orbitals); {who} holds at most {limit} "
                       f"spin-orbitals over the whole basis ({limit // 2} orbitals)",
                       ["basis", "method", "backend"])


def _check_window_width(rem: dict, n_act: int, whole: bool, subject: str, about) -> None:
    """Refuse an active window too wide for the method's solver on it."""
    limit = _spin_orbital_limit()
    if 2 * n_act <= limit:
        return
    method = rem.get("method")
    if method in ("vesk", "harvil") or (method == "dalvene" and rem.get("solve_fci", True)):
        who = f"{method}'s exact diagonalisation"
    elif method == "sotran" and not (whole and rem.get("sotran_hermitian", True)
                                     and _qforte_installed()):
        who = "sotran's solver"  # QForte alone takes a whole molecule in the unitary form
    else:
        return  # pardine's eigensolver, and dalvene with solve_fci false, have no such limit
    raise ProblemError(f"{subject} gives {2 * n_act} active spin-orbitals; {who} holds at most "
                       f"{limit} (n_act up to {limit // 2})", about)


def _qforte_installed() -> bool:
    import importlib.util

    return importlib.util.find_spec("qforte") is not None


def _avas_orbitals(mf, aos, threshold):
    from pyscf.mcscf import avas

    if not aos:
        raise ProblemError("active_space 'avas' needs target AO labels: set avas_aos in $rem, "
                           'e.g. avas_aos "O 2p", "H 1s" (or use active_space full or manual)',
                           ["active_space"])
    try:
        n_act, n_act_elec, mo = avas.avas(mf, list(aos), threshold=threshold,
                                          canonicalize=True, verbose=0)
    except Exception as exc:
        raise ProblemError(f"AVAS failed for avas_aos {_clip(repr(list(aos)))}: {exc}",
                           ["avas_aos"]) from exc
    if n_act == 0:
        raise ProblemError(f"AVAS selected no orbitals for avas_aos {_clip(repr(list(aos)))} at "
                           f"avas_threshold {threshold}", ["avas_threshold", "avas_aos"])
    return int(n_act), int(n_act_elec), np.asarray(mo)


def _optimise_orbitals(mf, mo, n_core, n_act, n_act_elec, n_starts):
    """CASSCF from ``n_starts`` deterministic starts; the lowest energy wins.

    Start 0 is the given orbitals; start k mixes the active orbitals with the
    core and virtual ones by a small rotation drawn from a generator seeded
    with k. Converged runs are preferred; ties go to the earliest start.
    """
    from pyscf import mcscf
    from scipy.linalg import expm

    n = mo.shape[1]
    active = np.zeros(n, dtype=bool)
    active[n_core:n_core + n_act] = True
    across = np.logical_xor.outer(active, active)
    best_key, best_mo = None, None
    for k in range(n_starts):
        start = mo
        if k:
            kick = np.random.default_rng(k).normal(scale=_MULTISTART_KICK, size=(n, n)) * across
            start = mo @ expm(kick - kick.T)
        mc = mcscf.CASSCF(mf, n_act, n_act_elec)
        mc.verbose = 0
        mc.kernel(start)
        key = (not mc.converged, float(mc.e_tot))
        if best_key is None or key[0] < best_key[0] or (
                key[0] == best_key[0] and key[1] < best_key[1] - 1e-10):
            best_key, best_mo = key, np.asarray(mc.mo_coeff)
    return best_mo


def _semicanonical(h1, eri, mo, n_docc, blocks):
    """Diagonalise the reference Fock matrix inside each block of orbitals.

    Rotations inside the blocks (core, active occupied, active virtual, outer
    virtual) leave the reference determinant and the active window unchanged
    and make the orbital energies the diagonal of a block-diagonal Fock.
    Blocks that are already diagonal are left as they are.
    """
    fock = _fock(h1, eri, n_docc)
    rot = np.eye(mo.shape[1])
    changed = False
    for lo, hi in blocks:
        if hi - lo < 2:
            continue
        blk = fock[lo:hi, lo:hi]
        if np.max(np.abs(blk - np.diag(np.diag(blk)))) > _CANONICAL_TOL:
            _, vecs = np.linalg.eigh(blk)
            rot[lo:hi, lo:hi] = vecs
            changed = True
    return (mo @ rot, True) if changed else (mo, False)


def _mo_integrals(mol, mo):
    from pyscf import ao2mo, scf

    n = mo.shape[1]
    h1 = mo.T @ scf.hf.get_hcore(mol) @ mo
    eri = ao2mo.restore(1, ao2mo.kernel(mol, mo), n)
    return h1, np.asarray(eri)


# -------------------------------------------------------------------- builder


def build_problem(calculation) -> Problem:
    """Problem record of a calculation (see the module documentation)."""
    from pyscf import scf

    rem = calculation.rem
    molecule = calculation.molecule
    reference = rem.get("reference", "rhf")
    if reference != "rhf":
        raise ProblemError(f"reference {reference!r} is not supported: the downfolding methods "
                           "assume a closed-shell RHF reference (set reference rhf)",
                           ["reference"])
    charge = _read_int(rem, molecule, "charge", 0)
    multiplicity = _read_int(rem, molecule, "multiplicity", 1)
    if multiplicity != 1:
        raise ProblemError(f"multiplicity {multiplicity} is not supported: the downfolding "
                           "methods assume a closed shell (multiplicity 1)", ["multiplicity"])
    atoms = _atoms(molecule)
    basis = rem.get("basis", "sto-3g")
    mol = _make_molecule(atoms, basis, charge, multiplicity)
    n_elec = int(mol.nelectron)  # even: PySCF refuses an odd count with spin 0

    # Everything that the basis size alone decides is refused before the SCF.
    n_basis = int(mol.nao_nr())
    _check_electrons_fit(n_elec, n_basis, charge, basis)
    _check_basis_width(rem, n_basis)
    mode = rem.get("active_space", "avas")
    if mode == "full":
        _check_window_width(rem, n_basis, True, f"active_space full ({n_basis} orbitals)",
                            ["active_space"])
    elif mode == "manual":
        n_act, n_act_elec = rem["n_act"], rem["n_act_elec"]
        for key, val in (("n_act", n_act), ("n_act_elec", n_act_elec)):
            if isinstance(val, bool) or not isinstance(val, int):
                raise ValueError(f"{key} must be an integer, not {val!r}")
        n_core = _check_window(n_basis, n_elec, n_act, n_act_elec)
        _check_window_width(rem, n_act, n_core == 0 and n_core + n_act == n_basis,
                            f"n_act={n_act}", ["n_act"])
    elif mode != "avas":
        raise ValueError(f"unknown active_space {mode!r}; choose full, manual or avas")

    mf = scf.RHF(mol)
    mf.verbose = 0
    mf.kernel()
    if not mf.converged:
        raise ValueError("the RHF calculation did not converge")
    mo = np.asarray(mf.mo_coeff)
    n_orb = mo.shape[1]

    if mode == "full":
        n_act, n_act_elec = n_orb, n_elec
    elif mode == "avas":
        n_act, n_act_elec, mo = _avas_orbitals(mf, rem.get("avas_aos") or [],
                                               float(rem.get("avas_threshold", 0.2)))
        _check_window_width(rem, n_act, n_act == n_orb, f"AVAS's window of {n_act} orbitals",
                            ["avas_aos"])
    try:
        n_core = _check_window(n_orb, n_elec, n_act, n_act_elec)
    except ProblemError as exc:
        if mode != "manual":  # the window came from AVAS, not from n_act lines
            exc.about = ("avas_aos",) if mode == "avas" else ()
        raise
    n_vir = n_orb - n_core - n_act

    # With no core and no virtual orbitals every rotation is redundant.
    optimise = bool(rem.get("orbital_opt", False)) and (n_core > 0 or n_vir > 0)
    if optimise:
        n_starts = rem.get("oo_multistart", 1)
        if isinstance(n_starts, bool) or not isinstance(n_starts, int) or n_starts < 1:
            raise ValueError(f"oo_multistart must be a positive integer, not {n_starts!r}")
        mo = _optimise_orbitals(mf, mo, n_core, n_act, n_act_elec, n_starts)

    e_nuc = float(mol.energy_nuc())
    h1, eri = _mo_integrals(mol, mo)
    n_docc = n_elec // 2
    n_act_occ = n_core + n_act_elec // 2
    blocks = [(0, n_core), (n_core, n_act_occ), (n_act_occ, n_core + n_act),
              (n_core + n_act, n_orb)]
    if optimise:
        # RHF and AVAS orbitals are canonical already; CASSCF ones are not.
        mo, changed = _semicanonical(h1, eri, mo, n_docc, blocks)
        if changed:
            h1, eri = _mo_integrals(mol, mo)
    eps = np.diag(_fock(h1, eri, n_docc)).copy()
    e_ref = determinant_energy(h1, eri, e_nuc, n_docc)

    terms = spin_orbital_terms(h1, eri, e_nuc)
    # QForte rebuilds its own full-space problem from the geometry, basis, charge
    # and multiplicity, so the geometry is offered only when that is the same
    # problem as this one (no frozen orbitals).
    same_for_qforte = n_core == 0 and n_vir == 0
    extras = {
        "eps": eps,
        "h1": h1,
        "eri": eri,
        "e_nuc": e_nuc,
        "qforte_geometry": [(s, xyz) for s, xyz in atoms] if same_for_qforte else None,
        "qforte_basis": basis,
        "qforte_charge": charge,
        "qforte_multiplicity": multiplicity,
    }
    return Problem(
        hamiltonian=MolecularHamiltonian(terms),
        occupied=set(range(n_elec)),
        n_orb=n_orb,
        n_elec=n_elec,
        n_core=n_core,
        n_vir=n_vir,
        n_act=n_act,
        n_act_elec=n_act_elec,
        e_ref=e_ref,
        extras=extras,
    )

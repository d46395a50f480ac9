"""Small molecular problems for tests, built once per process and cached.

The returned problems are shared between tests: never change them.

    from _problems import h2, h2o_sto3g, lih_sto3g, n2_sto3g, problem

``problem(atoms, basis, n_core, n_act, ...)`` builds any molecule: ``atoms`` is
a sequence of ``(symbol, (x, y, z))`` in Angstrom; ``n_core`` lowest orbitals
are frozen core, the next ``n_act`` are active (all remaining ones when
``n_act`` is None) and the active electrons are ``n_elec - 2*n_core``.
"""

from __future__ import annotations

import functools
from types import SimpleNamespace

from tesvar.core.hamiltonian import build_problem

H2 = (("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74)))
LIH = (("Li", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 1.595)))
H2O = (("O", (0.0, 0.0, 0.0)), ("H", (0.0, 0.757, 0.587)), ("H", (0.0, -0.757, 0.587)))
N2 = (("N", (0.0, 0.0, 0.0)), ("N", (0.0, 0.0, 1.098)))
# Linear H4, 0.9 Angstrom apart: four electrons on 8 spin-orbitals in STO-3G,
# small enough for dense matrices of the whole Fock space.
H4 = tuple(("H", (0.0, 0.0, 0.9 * k)) for k in range(4))
H4_STRETCHED = tuple(("H", (0.0, 0.0, 1.5 * k)) for k in range(4))


def calculation(atoms, basis="sto-3g", charge=0, **rem):
    """A calculation-like object (``molecule``, ``rem``) for build_problem."""
    full_rem = {
        "basis": basis, "charge": charge, "multiplicity": 1, "reference": "rhf",
        "active_space": "full", "avas_aos": [], "avas_threshold": 0.2,
        "n_act": 0, "n_act_elec": 0, "orbital_opt": False, "oo_multistart": 1,
    }
    full_rem.update(rem)
    molecule = {"charge": charge, "multiplicity": 1,
                "atoms": [(s, tuple(xyz)) for s, xyz in atoms]}
    return SimpleNamespace(molecule=molecule, rem=full_rem)


@functools.lru_cache(maxsize=None)
def _cached(atoms, basis, charge, n_core, n_act):
    if n_core == 0 and n_act is None:
        return build_problem(calculation(atoms, basis, charge))
    from pyscf import gto

    mol = gto.M(atom=[[s, xyz] for s, xyz in atoms], basis=basis, charge=charge,
                unit="Angstrom", verbose=0)
    n_elec = int(mol.nelectron)
    if n_act is None:
        n_act = int(mol.nao_nr()) - n_core
    return build_problem(calculation(atoms, basis, charge, active_space="manual",
                                     n_act=n_act, n_act_elec=n_elec - 2 * n_core))


def problem(atoms, basis="sto-3g", n_core=0, n_act=None, charge=0):
    """Problem of a closed-shell molecule on RHF orbitals (cached)."""
    atoms = tuple((s, tuple(float(c) for c in xyz)) for s, xyz in atoms)
    return _cached(atoms, basis, charge, n_core, n_act)


def h2(bond=0.74, basis="sto-3g"):
    """H2, full space (2 orbitals in STO-3G)."""
    return problem((("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, bond))), basis)


def lih_sto3g(n_core=0, n_act=None):
    """LiH/STO-3G (6 orbitals, 4 electrons); full space by default."""
    return problem(LIH, "sto-3g", n_core, n_act)


def h2o_sto3g(n_core=1, n_act=4):
    """H2O/STO-3G (7 orbitals, 10 electrons); 1 core and 4 active by default."""
    return problem(H2O, "sto-3g", n_core, n_act)


def n2_sto3g(n_core=2, n_act=6):
    """N2/STO-3G (10 orbitals, 14 electrons); 2 core, 6 active, 2 virtual by default."""
    return problem(N2, "sto-3g", n_core, n_act)

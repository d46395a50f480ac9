"""Fold the external orbitals of an operator onto the Hartree-Fock reference."""

from __future__ import annotations


def downfold_to_active(op, problem):
    """Active-space operator on spin-orbitals 0 .. 2*n_act-1.

    ``op`` is a full-space FermionOp dictionary. Every spin-orbital outside the
    active window (spatial orbitals ``problem.n_core`` to
    ``problem.n_core + problem.n_act - 1``) is replaced by its value in the
    Hartree-Fock determinant: filled when it is in ``problem.occupied``, empty
    otherwise. The result is a new dictionary in canonical normal order with
    complex coefficients; it keeps the terms that conserve the particle number,
    is not symmetrised, and ``op`` is left unchanged.

    A coefficient that is infinite or NaN raises ValueError naming its term, as
    does a window beyond the supported number of orbitals.
    """
    # Imported here so that modules importing the projector load without the
    # native module being built.
    from tesvar.downfold.majorana import _downfold_fermion

    occupied = problem.occupied
    if type(occupied) is not set:
        occupied = set(occupied)
    return _downfold_fermion(op, problem.n_core, problem.n_act, occupied)

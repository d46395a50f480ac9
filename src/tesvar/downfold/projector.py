"""Fold the external orbitals of an operator onto the Hartree-Fock reference."""

from __future__ import annotations


def downfold_to_active(op, problem):
    """Active-space operator on spin-orbitals 0 .. 2*n_act-1."""
    raise NotImplementedError("downfold_to_active is not available yet")

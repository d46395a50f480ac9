"""Exact diagonalisation of fermionic operators in a fixed-particle sector."""

from __future__ import annotations

from tesvar.core import _detspace


def fci_energy(op, n_spinorb, n_elec):
    """Lowest eigenvalue of the Hermitian part (op + op^dagger)/2 over the states
    with n_elec electrons on n_spinorb spin-orbitals, every spin projection
    included. Terms may have any body rank and any operator order; terms that
    change the electron count have no matrix elements in the sector. An empty
    operator gives 0.0.

    Raises ValueError for a coefficient that is infinite or NaN (naming its
    term) and for a sector too large for the memory available (naming its
    size, the memory it would need and the memory available: the least of
    free memory, the address-space limit and the control group's limit);
    OverflowError when the eigenvalue is beyond the range of a float;
    RuntimeError, naming the spin block, the residual reached and the
    iterations used, should the iterative search of a block too large for the
    dense solver fail. Accuracy is relative to the operator's scale, at any
    scale."""
    terms = op if type(op) is dict else dict(op.items())
    return float(_detspace.lowest_eigenvalue(terms, n_spinorb, n_elec))


def _as_fermion_operator(op):
    """OpenFermion FermionOperator with exactly the terms and coefficients of op.

    The terms dictionary is filled directly: FermionOperator's ``+=`` drops
    accumulated coefficients below 1e-8, which would lose small terms.
    """
    from openfermion import FermionOperator

    out = FermionOperator()
    out.terms = {tuple((int(i), int(a)) for i, a in term): complex(coef)
                 for term, coef in op.items()}
    return out

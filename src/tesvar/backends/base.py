"""Shared operator type and the base class of the operator backends."""

from __future__ import annotations

from typing import Dict, Tuple

#: A fermionic operator: term -> complex coefficient. A term is a tuple of
#: (spin-orbital, action) pairs in operator order, action 1 = creation,
#: 0 = annihilation; the empty tuple is the constant term.
FermionOp = Dict[Tuple[Tuple[int, int], ...], complex]


class LadderPairError(ValueError, IndexError):
    """An element of a term that does not unpack into (index, action).

    Both a ValueError (what unpacking it raises) and an IndexError (what
    indexing a short tuple raises), so either expectation catches it.
    """


class KernelTypeError(TypeError, RuntimeError):
    """An index, action or coefficient that the operator kernel cannot convert
    (a float index, a coefficient that is no number).

    A TypeError, what the kernel first raised for it, and a RuntimeError, what
    the kernel's conversions raise, so either expectation catches it.
    """


class KernelOverflowError(OverflowError, RuntimeError):
    """An index or coefficient too large for the operator kernel's conversion
    (an index beyond 32 bits, an integer coefficient beyond the double range).

    An OverflowError and a RuntimeError, as KernelTypeError is a TypeError
    and a RuntimeError.
    """


class KernelUnavailable(RuntimeError, AttributeError):
    """The CPU backend needs its operator kernel, and none is loaded.

    A RuntimeError, what the backend first raised for it, and an
    AttributeError, what asking no module for a kernel function raises, so
    either expectation catches it.
    """


class TransformTooLarge(ValueError, MemoryError):
    """A transform stopped before it would outgrow the memory available.

    A ValueError, as the other refusals of a size too large, and a
    MemoryError, what running out would have raised, so either expectation
    catches it.
    """


class Backend:
    """Base class of the operator backends.

    Subclasses set the class attribute ``name`` and implement the operator
    algebra (``normal_order``, ``multiply``, ``commutator``,
    ``similarity_transform``, ``rotate_single``) and the Hartree-Fock scalars
    (``hf_expectation``, ``gradient``, ``optimal_theta``).
    """

    name: str = "base"

    def available(self) -> bool:
        """Whether the backend can run on this machine."""
        return True

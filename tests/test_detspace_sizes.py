"""The determinant engine's size arguments: every size out of range, however
large, is refused before any arithmetic on it, naming the size and the range;
the largest size in range works; a size that is not an integer is refused."""

import re

import numpy as np
import pytest

from tesvar.core import _detspace
from tesvar.core.analysis import fci_energy

MODES = _detspace.MAX_SPIN_ORBITALS
# Beyond 64 bits, at the 64-bit limits, where doubling wraps, just past the range.
_OUT_OF_RANGE = [2 ** 64, 2 ** 63, 2 ** 63 - 1, 2 ** 62, -1, -(2 ** 63), -(2 ** 64)]


@pytest.mark.parametrize("n_orb", _OUT_OF_RANGE + [MODES // 2 + 1])
def test_rotation_energy_refuses_orbital_counts_out_of_range(n_orb):
    message = f"n_orb: 0 to {MODES // 2} orbitals are supported, not {n_orb}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _detspace.RotationEnergy({}, {}, [0], n_orb)


_SPIN_ORBITAL_CALLS = {
    "lowest_eigenvalue": lambda n: _detspace.lowest_eigenvalue({}, n, 0),
    "solve_sector": lambda n: _detspace.solve_sector({}, n, 0),
    "apply": lambda n: _detspace.apply({}, {}, n),
    "apply_fock": lambda n: _detspace.apply_fock({}, [], n),
}


@pytest.mark.parametrize("n", _OUT_OF_RANGE + [MODES + 1])
@pytest.mark.parametrize("call", sorted(_SPIN_ORBITAL_CALLS))
def test_spin_orbital_counts_out_of_range(call, n):
    message = f"n_spinorb: 0 to {MODES} spin-orbitals are supported, not {n}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        _SPIN_ORBITAL_CALLS[call](n)


def test_the_largest_sizes_work():
    top = MODES - 1
    number = {((top, 1), (top, 0)): 0.5}
    hop = {((top, 1), (0, 0)): 1.0, ((0, 1), (top, 0)): 1.0}
    assert _detspace.RotationEnergy(number, {}, [top], MODES // 2).energy(0.3) == 0.5
    assert _detspace.lowest_eigenvalue(hop, MODES, 1) == pytest.approx(-1.0, abs=1e-12)
    assert _detspace.apply(number, {1 << top: 2.0}, MODES) == {1 << top: 1.0}


# Sizes that are not integers are refused, never truncated or parsed: 1.9
# electrons used to be solved as one, "3" as three, 4.5 spin-orbitals as four.
_HOP = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): 1.0, ((2, 1), (2, 0)): 0.5}


@pytest.mark.parametrize("n_spinorb, n_elec, error, message", [
    (4, 1.9, TypeError, "n_elec must be an integer, not float"),
    (4, 1.0, TypeError, "n_elec must be an integer, not float"),
    (4, np.float64(2.0), TypeError, "n_elec must be an integer, not float64"),
    (4, True, TypeError, "n_elec must be an integer, not bool"),
    (4, np.bool_(True), TypeError, "n_elec must be an integer, not bool"),
    (4, "3", ValueError, "n_elec must be an integer, not the text '3'"),
    (4.5, 2, TypeError, "n_spinorb must be an integer, not float"),
    (4.0, 2, TypeError, "n_spinorb must be an integer, not float"),
    (True, 1, TypeError, "n_spinorb must be an integer, not bool"),
    ("4", 2, ValueError, "n_spinorb must be an integer, not the text '4'"),
], ids=repr)
def test_fci_energy_refuses_sizes_that_are_not_integers(n_spinorb, n_elec, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        fci_energy(_HOP, n_spinorb, n_elec)


@pytest.mark.parametrize("n_spinorb, n_elec", [
    (4, 1), (np.int64(4), np.int64(1)), (np.int32(4), np.uint8(1)),
])
def test_fci_energy_takes_integers_of_any_integer_type(n_spinorb, n_elec):
    assert fci_energy(_HOP, n_spinorb, n_elec) == pytest.approx(-1.0, abs=1e-12)

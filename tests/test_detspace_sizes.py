"""The determinant engine's size arguments: every size out of range, however
large, is refused before any arithmetic on it, naming the size and the range;
the largest size in range works."""

import re

import pytest

from tesvar.core import _detspace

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

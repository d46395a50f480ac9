"""Reference backend: the optimal rotation angle against a whole-Fock-space
model (OpenFermion sparse matrices, SciPy's expm_multiply) running the same
grid and golden-section search."""

import math

import numpy as np
import pytest

from _oracles import TOL, TwoLevel, anti_hermitian, double, random_op
from _problems import H2O, h2, lih_sto3g, problem
from tesvar.backends import heskin

Heskin = heskin.Heskin


@pytest.fixture
def b():
    return Heskin()


def search(energy):
    """The angle search written out: 21-point grid on [-pi/2, pi/2], a bracket
    of one grid step either side of the first lowest point, 30 golden-section
    steps, the bracket's midpoint."""
    grid = np.linspace(-math.pi / 2, math.pi / 2, 21)
    t0 = float(grid[int(np.argmin([energy(float(t)) for t in grid]))])
    step = float(grid[1] - grid[0])
    lo, hi = t0 - step, t0 + step
    g = (math.sqrt(5) - 1) / 2
    for _ in range(30):
        x1, x2 = hi - g * (hi - lo), lo + g * (hi - lo)
        if energy(x1) < energy(x2):
            hi = x2
        else:
            lo = x1
    return 0.5 * (lo + hi)


def model_energy(h, gen, occupied, n_orb):
    """E(t) = Re <psi|H psi>, psi = expm_multiply(t A, HF), over all
    2**(2 n_orb) basis states, spin-orbital 0 the most significant bit."""
    from openfermion import get_sparse_operator
    from scipy.sparse.linalg import expm_multiply

    nq = 2 * n_orb
    hs = get_sparse_operator(heskin._to_of(h), n_qubits=nq)
    gs = get_sparse_operator(heskin._to_of(gen), n_qubits=nq)
    hf = np.zeros(hs.shape[0], dtype=complex)
    hf[sum(2 ** (nq - 1 - p) for p in occupied)] = 1.0

    def energy(t):
        psi = expm_multiply(float(t) * gs, hf)
        return float(np.vdot(psi, hs @ psi).real)

    return energy


def _h2_double():
    p = h2()
    return p.hamiltonian.terms, anti_hermitian([(double(0, 1, 2, 3), 1)]), p.occupied, p.n_orb


def _lih(pairs):
    def build():
        p = lih_sto3g()
        return p.hamiltonian.terms, anti_hermitian(pairs), p.occupied, p.n_orb
    return build


def _random(seed, generic):
    def build():
        rng = np.random.default_rng(seed)
        h = random_op(rng, 6, 25, 4)
        terms = random_op(rng, 6, 4, 4)
        if generic:
            # Neither operator Hermitian-like: psi is not normalised and E is
            # not periodic; the model takes them as they are.
            gen = {t: 0.4 * c for t, c in terms.items()}
        else:
            h = {**h, **{tuple((p, 1 - a) for p, a in reversed(t)): c.conjugate()
                         for t, c in h.items()}}
            gen = anti_hermitian((t, 0.5 * c) for t, c in terms.items())
        return h, gen, [4, 0, 2], 3
    return build


CASES = {
    "H2 unit double": _h2_double,
    "LiH 1,0 -> 5,4 (HOMO-LUMO)": _lih([(double(2, 3, 4, 5), 1)]),
    "LiH 3,2 -> 11,10": _lih([(double(2, 3, 10, 11), 1)]),
    "LiH mixed doubles and a single": _lih([(double(0, 1, 4, 5), 0.5),
                                            (double(2, 3, 6, 7), -0.8j),
                                            (((8, 1), (2, 0)), 0.3)]),
    "random, anti-Hermitian generator": _random(1, False),
    "random, minimum near the grid end": _random(3, False),
    "random, generic operators": _random(1, True),
}


@pytest.mark.parametrize("name", list(CASES))
def test_angle_matches_full_fock_space_model(b, name):
    from tesvar.core import _detspace

    h, gen, occupied, n_orb = CASES[name]()
    h_before, gen_before = dict(h), dict(gen)
    theta = b.optimal_theta(h, gen, occupied, n_orb)
    assert type(theta) is float
    assert h == h_before and gen == gen_before
    # The search itself is unchanged: replayed on the same native energies it
    # lands on the same float.
    native = _detspace.RotationEnergy(h, gen, occupied, n_orb).energy
    assert theta == search(native)
    # Against the model: the two evaluations differ by rounding only (about
    # 1e-14), which can flip the last golden-section steps, whose energy
    # differences are that small; both angles are then minima to rounding.
    model = model_energy(h, gen, occupied, n_orb)
    expected = search(model)
    assert theta == pytest.approx(expected, abs=TOL.angle)
    assert model(theta) == pytest.approx(model(expected), rel=1e-13, abs=1e-12)


def test_thirteen_orbitals_two_level_minimum(b):
    # H2O/6-31G: 26 spin-orbitals, far beyond a Fock-space vector. The unit
    # double makes psi = cos t |HF> + sin t |D>, so E(t) has a closed form.
    p = problem(H2O, "6-31g")
    assert p.n_orb == 13
    h = p.hamiltonian.terms
    tau = double(8, 9, 10, 11)
    two = TwoLevel.of(h, tau, p.occupied)
    theta = b.optimal_theta(h, anti_hermitian([(tau, 1)]), p.occupied, p.n_orb)
    assert theta == pytest.approx(two.theta_min, abs=TOL.angle)
    assert two.e0 == pytest.approx(p.e_ref, abs=TOL.energy)

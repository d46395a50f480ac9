"""Independent oracles shared by the tests.

Apart from the molecular problems (built by the package, and checked against
PySCF in test_hamiltonian.py), nothing here calls the package's numerical
code: operators become dense matrices built by hand, energies come from
NumPy's eigensolvers, PySCF or a closed form, so a test that compares the
package against them can fail.

    from _oracles import TOL, fock_matrix, random_op, sector_lowest, RecordingBackend, ...

A method is checked as a whole by running it on a DENSE_WINDOWS problem with
a RecordingBackend around the real CPU backend, then replaying each recorded
transform (rotate_single, similarity_transform) on Dense matrices of the
whole Fock space: the operator the backend returned against the exact
transform, the energy against the lowest eigenvalue of the window block
(Dense.window_lowest). test_vesk_exact.py and test_harvil_exact.py do so.

Conventions: a determinant is an integer whose bit p is spin-orbital p; a
term is a tuple of (spin-orbital, action) pairs in operator order (action 1
creates, 0 annihilates), the rightmost acting first; the Jordan-Wigner sign
of a ladder operator on p is the parity of the occupied modes below p.
"""

from __future__ import annotations

import functools
import itertools
import math
import random
from types import SimpleNamespace

import numpy as np

# ---------------------------------------------------------------------------
# Tolerances: one per quantity, at what the computations achieve.
# ---------------------------------------------------------------------------

TOL = SimpleNamespace(
    # Two routes through exact arithmetic that differ by rounding only.
    rounding=1e-12,
    # Energies of exact routes (closed form, dense diagonalisation, an exact
    # rotation) against each other.
    energy=1e-10,
    # Energies and matrix elements after many kernel operations, each of
    # which drops coefficients below 1e-8, against the dense result (small
    # molecules: a few 1e-10 reached).
    energy_after_cut=1e-9,
    matrix_after_cut=1e-9,
    # Angles found by the bracketing search (golden section to about 1e-7).
    angle=1e-6,
    # Two backends on the same run, whose operators differ by the kernel's
    # cut of coefficients below 1e-8: angles and energies.
    backends=1e-7,
    # Energies against PySCF's iterative solvers (FCI, CASCI, SCF).
    pyscf=1e-8,
)


# ---------------------------------------------------------------------------
# Operators
# ---------------------------------------------------------------------------

def _draw_int(rng, hi):
    """An integer in [0, hi) from a NumPy generator or a random.Random."""
    if isinstance(rng, random.Random):
        return rng.randrange(hi)
    return int(rng.integers(0, hi))


def _default_coefficient(rng, real):
    if isinstance(rng, random.Random):
        return complex(rng.uniform(-1, 1), 0.0 if real else rng.uniform(-1, 1))
    return complex(rng.standard_normal(), 0.0 if real else rng.standard_normal())


def random_hermitian(rng, n, n_terms, max_body, real):
    """Random Hermitian operator with up to max_body-body terms."""
    op = {}
    for _ in range(n_terms):
        k = int(rng.integers(1, max_body + 1))
        cre = [int(p) for p in rng.choice(n, size=k, replace=False)]
        ann = [int(p) for p in rng.choice(n, size=k, replace=False)]
        term = tuple((p, 1) for p in cre) + tuple((q, 0) for q in ann)
        c = complex(rng.standard_normal(), 0.0 if real else rng.standard_normal())
        adj = tuple((p, 1 - a) for p, a in reversed(term))
        op[term] = op.get(term, 0) + c
        op[adj] = op.get(adj, 0) + c.conjugate()
    return op


def random_op(rng, n_modes, n_terms, max_len, *, conserving=False, every_rank=False, real=False,
              coefficient=None):
    """Terms of up to ``max_len`` ladder operators in any order, repeated
    indices included; not Hermitian.

    With ``conserving`` every term has as many creators as annihilators (up
    to ``max_len // 2`` each), shuffled; with ``every_rank`` as well, the
    first terms take each body rank 0..max_len // 2 once. ``rng`` is a NumPy
    generator (normal coefficients) or a random.Random (uniform ones);
    ``coefficient(rng)`` replaces the draw of a coefficient. Repeated terms
    keep the last coefficient drawn.
    """
    op = {}
    for i in range(n_terms):
        if conserving:
            max_body = max_len // 2
            body = i if every_rank and i <= max_body else _draw_int(rng, max_body + 1)
            ladders = [(_draw_int(rng, n_modes), 1) for _ in range(body)]
            ladders += [(_draw_int(rng, n_modes), 0) for _ in range(body)]
            rng.shuffle(ladders)
            term = tuple(ladders)
        else:
            length = _draw_int(rng, max_len + 1)
            term = tuple((_draw_int(rng, n_modes), _draw_int(rng, 2)) for _ in range(length))
        op[term] = coefficient(rng) if coefficient else _default_coefficient(rng, real)
    return op


def spin_free(n_orb, n_two, seed):
    """(op, h): a spin-free operator on 2 n_orb spin-orbitals (2p + s) with a
    one-body part h on every orbital pair and n_two distinct two-body
    excitations (four spin terms each), and that h. It commutes with S+."""
    rng = random.Random(seed)
    h = [[rng.uniform(-1, 1) for _ in range(n_orb)] for _ in range(n_orb)]
    op = {((2 * p + s, 1), (2 * q + s, 0)): h[p][q]
          for p in range(n_orb) for q in range(n_orb) for s in (0, 1)}
    while len(op) < 2 * n_orb * n_orb + 4 * n_two:
        p, q, r, t = (rng.randrange(n_orb) for _ in range(4))
        if p != r and q != t:
            c = rng.uniform(-1, 1)
            for s in (0, 1):
                for u in (0, 1):
                    op[((2 * p + s, 1), (2 * r + u, 1), (2 * t + u, 0), (2 * q + s, 0))] = c
    return op, np.array(h)


def double(i, j, a, b):
    """The excitation term moving electrons from i, j to a, b."""
    return ((b, 1), (a, 1), (j, 0), (i, 0))


def adjoint_term(term):
    return tuple((p, 1 - a) for p, a in reversed(term))


def double_generator(i, j, a, b, t=1.0):
    """t (tau - tau^dagger) for tau = double(i, j, a, b); t keeps its own type."""
    tau = double(i, j, a, b)
    return {tau: t, adjoint_term(tau): -t}


def anti_hermitian(pairs):
    """sum c tau - conj(c) tau^dagger over (term, c) pairs."""
    gen = {}
    for term, c in pairs:
        c = complex(c)
        adj = adjoint_term(term)
        gen[term] = gen.get(term, 0) + c
        gen[adj] = gen.get(adj, 0) - c.conjugate()
    return gen


# ---------------------------------------------------------------------------
# Fock space by hand
# ---------------------------------------------------------------------------

def apply_term(term, det):
    """(sign, det') of a ladder string acting on a determinant, or None."""
    sign = 1
    for p, action in reversed(term):
        bit = 1 << p
        if bool(det & bit) == bool(action):
            return None
        if bin(det & (bit - 1)).count("1") % 2:
            sign = -sign
        det ^= bit
    return sign, det


def fock_matrix(op, n_modes=None, basis=None):
    """Dense matrix of ``op`` on the determinants ``basis`` (default: all
    2**n_modes of them in ascending order); entry [i, j] = <basis_i|op|basis_j>.
    Terms that lead outside the basis are dropped."""
    if basis is not None and len(basis) <= 16:
        return _few_determinants(op, list(basis))
    if basis is None:
        dets = np.arange(2 ** n_modes, dtype=np.int64)
        full = True
    else:
        dets = np.asarray(list(basis), dtype=np.int64)
        full = False
        order = np.argsort(dets)
        sorted_dets = dets[order]
    dim = len(dets)
    out = np.zeros((dim, dim), dtype=complex)
    cols = np.arange(dim)
    for term, coef in op.items():
        state = dets.copy()
        sign = np.ones(dim)
        alive = np.ones(dim, dtype=bool)
        for p, action in reversed(term):
            occupied = (state >> p) & 1
            alive &= occupied != action
            below = state & ((1 << p) - 1)
            sign = np.where(np.bitwise_count(below) % 2 == 1, -sign, sign)
            state = state ^ (1 << p)
        if full:
            rows, keep = state, alive
        else:
            pos = np.clip(np.searchsorted(sorted_dets, state), 0, dim - 1)
            keep = alive & (sorted_dets[pos] == state)
            rows = order[pos]
        np.add.at(out, (rows[keep], cols[keep]), complex(coef) * sign[keep])
    return out


def _few_determinants(op, dets):
    # Term by term in plain Python: cheaper than array passes for a handful
    # of determinants and any number of spin-orbitals.
    index = {d: i for i, d in enumerate(dets)}
    out = np.zeros((len(dets), len(dets)), dtype=complex)
    for j, det in enumerate(dets):
        for term, coef in op.items():
            hit = apply_term(term, det)
            if hit is not None and hit[1] in index:
                out[index[hit[1]], j] += hit[0] * coef
    return out


def determinant(occupied):
    return sum(1 << p for p in set(occupied))


def sector(n_modes, n_elec):
    """Every determinant with ``n_elec`` of ``n_modes`` spin-orbitals filled."""
    return [d for d in range(2 ** n_modes) if bin(d).count("1") == n_elec]


def window_basis(problem):
    """Determinants with the core filled, the outer virtuals empty and the
    active electrons anywhere in the window (every spin projection)."""
    core = (1 << 2 * problem.n_core) - 1
    lo = 2 * problem.n_core
    return [core | sum(1 << lo + q for q in occ)
            for occ in itertools.combinations(range(2 * problem.n_act), problem.n_act_elec)]


def lowest_eigenvalue(matrix, what="operator"):
    herm = np.abs(matrix - matrix.conj().T).max() if matrix.size else 0.0
    assert herm < 1e-9, f"{what} is not Hermitian ({herm:.1e})"
    return float(np.linalg.eigvalsh((matrix + matrix.conj().T) / 2)[0])


def sector_lowest(op, n_modes, n_elec):
    """Lowest eigenvalue of the Hermitian part (op + op^+)/2 of any ``op`` on
    the determinants with ``n_elec`` electrons."""
    m = fock_matrix(op, n_modes, sector(n_modes, n_elec))
    return lowest_eigenvalue((m + m.conj().T) / 2, "Hermitian part")


class Dense:
    """Dense matrices on the Fock space of ``n_modes`` spin-orbitals: all
    2**n_modes determinants, or with ``n_elec`` only those with that many
    electrons (exact for operators that conserve the electron count, which
    every Hamiltonian, rotation and fold here does)."""

    def __init__(self, n_modes, n_elec=None):
        self.n_modes = n_modes
        self.basis = None if n_elec is None else sector(n_modes, n_elec)
        dets = range(2 ** n_modes) if self.basis is None else self.basis
        self._position = {d: i for i, d in enumerate(dets)}

    def matrix(self, op):
        return fock_matrix(op, self.n_modes, self.basis)

    def vector(self, occupied):
        v = np.zeros(len(self._position), dtype=complex)
        v[self._position[determinant(occupied)]] = 1.0
        return v

    @staticmethod
    def transform(h, gen, scale=1.0):
        """e^(-scale G) H e^(scale G) of dense matrices, through the
        eigenvectors of the anti-Hermitian G (exact for any scale)."""
        lam, vec = np.linalg.eigh(1j * gen)  # i G is Hermitian: G = V diag(-i lam) V^+
        u = vec @ np.diag(np.exp(-1j * lam * scale)) @ vec.conj().T  # e^(scale G)
        return u.conj().T @ h @ u

    def lowest_in(self, h, dets):
        idx = [self._position[d] for d in dets]
        return lowest_eigenvalue(h[np.ix_(idx, idx)], "window block")

    def window_lowest(self, h, problem):
        return self.lowest_in(h, window_basis(problem))


class AngleScan:
    """E(theta) = <HF| e^(-theta G) H e^(theta G) |HF> of dense matrices for
    an anti-Hermitian G, and its global minimum over the circle."""

    def __init__(self, h, gen, hf):
        lam, vec = np.linalg.eigh(1j * gen)
        self._lam = lam
        self._c = vec.conj().T @ hf           # HF in the eigenbasis of G
        self._h = vec.conj().T @ h @ vec

    def energy(self, theta):
        psi = np.exp(-1j * self._lam * theta) * self._c
        return float(np.vdot(psi, self._h @ psi).real)

    def minimum(self, n_grid=720):
        """(theta, energy) of the lowest point on [-pi, pi), refined by golden
        section around the best grid point."""
        grid = np.linspace(-math.pi, math.pi, n_grid, endpoint=False)
        values = [self.energy(t) for t in grid]
        k = int(np.argmin(values))
        step = grid[1] - grid[0]
        lo, hi = grid[k] - step, grid[k] + step
        g = (math.sqrt(5) - 1) / 2
        a, b = hi - g * (hi - lo), lo + g * (hi - lo)
        fa, fb = self.energy(a), self.energy(b)
        for _ in range(80):
            if fa < fb:
                hi, b, fb = b, a, fa
                a = hi - g * (hi - lo)
                fa = self.energy(a)
            else:
                lo, a, fa = a, b, fb
                b = lo + g * (hi - lo)
                fb = self.energy(b)
        t = (lo + hi) / 2
        return t, self.energy(t)


# Molecules and windows for checking a method as a whole on dense matrices
# of the whole Fock space: four active electrons, so that three- and
# four-body terms of a transformed operator reach the active energy, and an
# outside that the method must fold in. name -> (atoms, n_core, n_act).
DENSE_WINDOWS = {
    "H4 0.9 A (4e, 3o) + 1 virtual": ("H4", 0, 3),
    "H4 1.5 A (4e, 3o) + 1 virtual": ("H4_STRETCHED", 0, 3),
}


def dense_window(name):
    """(problem, Dense) of a DENSE_WINDOWS entry."""
    import _problems

    atoms, n_core, n_act = DENSE_WINDOWS[name]
    prob = _problems.problem(getattr(_problems, atoms), n_core=n_core, n_act=n_act)
    assert prob.n_act_elec >= 4 and prob.n_vir > 0
    return prob, Dense(2 * prob.n_orb)


# ---------------------------------------------------------------------------
# Two-level closed form
# ---------------------------------------------------------------------------

class TwoLevel:
    """psi(t) = cos t |0> + sin t |1> on two orthonormal determinants:
    E(t) = e0 cos^2 t + e1 sin^2 t + 2 v sin t cos t."""

    def __init__(self, e0, e1, v):
        self.e0, self.e1, self.v = float(e0), float(e1), float(v)

    def energy(self, t):
        c, s = math.cos(t), math.sin(t)
        return c * c * self.e0 + s * s * self.e1 + 2 * c * s * self.v

    @property
    def theta_min(self):
        """The minimising angle in [-pi/2, pi/2): E = m + d cos 2t + v sin 2t
        is lowest where 2t = atan2(v, d) + pi."""
        phi = math.atan2(self.v, (self.e0 - self.e1) / 2)
        return ((phi + math.pi) / 2 + math.pi / 2) % math.pi - math.pi / 2

    @property
    def lowest(self):
        """Lowest eigenvalue of [[e0, v], [v, e1]]."""
        return (self.e0 + self.e1) / 2 - math.hypot((self.e0 - self.e1) / 2, self.v)

    @classmethod
    def of(cls, h, tau, occupied):
        """The pair |HF>, tau|HF> of a Hamiltonian, from matrix elements taken
        term by term (any number of spin-orbitals)."""
        hf = determinant(occupied)
        hit = apply_term(tau, hf)
        assert hit is not None, "tau annihilates the determinant"
        sign, d = hit
        m = fock_matrix(h, basis=[hf, d])
        return cls(m[0, 0].real, m[1, 1].real, sign * m[0, 1].real)


# ---------------------------------------------------------------------------
# PySCF
# ---------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _fci(atoms, basis):
    from pyscf import fci, gto, scf

    mol = gto.M(atom=[[s, xyz] for s, xyz in atoms], basis=basis, unit="Angstrom", verbose=0)
    mf = scf.RHF(mol)
    mf.verbose = 0
    mf.conv_tol = 1e-12
    mf.kernel()
    solver = fci.FCI(mf)
    solver.conv_tol = 1e-12
    return float(solver.kernel()[0])


def pyscf_fci(atoms, basis="sto-3g"):
    """PySCF FCI energy of a closed-shell molecule on RHF orbitals (cached)."""
    return _fci(tuple((s, tuple(float(c) for c in xyz)) for s, xyz in atoms), basis)


# ---------------------------------------------------------------------------
# Recording backend
# ---------------------------------------------------------------------------

class RecordingBackend:
    """Hands every call to a real backend and keeps each backend-interface
    call as (name, args, kwargs, result) in ``calls``, so a test can check
    what a method applied against dense matrices."""

    OPERATIONS = ("normal_order", "multiply", "commutator", "similarity_transform",
                  "rotate_single", "hf_expectation", "gradient", "optimal_theta")

    def __init__(self, inner):
        self.inner, self.name, self.calls = inner, inner.name, []

    def __getattr__(self, attr):
        value = getattr(self.inner, attr)
        if attr not in self.OPERATIONS:
            return value

        def record(*args, **kwargs):
            out = value(*args, **kwargs)
            self.calls.append(SimpleNamespace(name=attr, args=args, kwargs=kwargs, result=out))
            return out
        return record

    def of(self, name):
        return [c for c in self.calls if c.name == name]

    def steps(self):
        """The greedy rotations, one per rotate_single call: the operator
        rotated, the generator, the angle, and the gradient calls and angle
        search made for it (the calls since the previous rotation)."""
        out, since = [], []
        for c in self.calls:
            if c.name == "rotate_single":
                h, gen, theta = c.args[:3]
                out.append(SimpleNamespace(h=h, generator=gen, theta=theta, result=c.result,
                                           gradients=[x for x in since if x.name == "gradient"],
                                           searches=[x for x in since if x.name == "optimal_theta"]))
                since = []
            else:
                since.append(c)
        return out


# ---------------------------------------------------------------------------
# Child interpreters
# ---------------------------------------------------------------------------

def env_with_package():
    """Environment for a child interpreter that imports the very tesvar
    package this process imported (source tree or installed)."""
    import os

    import tesvar

    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(tesvar.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([root, env.get("PYTHONPATH", "")])
    return env


@functools.lru_cache(maxsize=None)
def h2_two_level():
    """H2/STO-3G at 0.74 Angstrom: HF and the double excitation of its two
    electrons, the whole singlet problem (its lowest value is the FCI energy)."""
    from _problems import h2

    prob = h2()
    return TwoLevel.of(prob.hamiltonian.terms, double(0, 1, 2, 3), prob.occupied)

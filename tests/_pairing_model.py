"""An 8-spin-orbital, 4-electron model with every opposite-spin double of the
closed-shell reference coupled to it, small enough for the reference backend.

    from _pairing_model import model_problem, model_generators, dense_residuals
"""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np

from _oracles import Dense, adjoint_term

N_OCC, N_VIR = 2, 2
N_SO = 2 * (N_OCC + N_VIR)
EPS = np.array([-1.0, -0.6, 0.7, 1.1])


def _doubles(pairs_only):
    for i in range(N_OCC):
        for j in range(N_OCC):
            for a in range(N_VIR):
                for b in range(N_VIR):
                    if not pairs_only or (i == j and a == b):
                        yield i, j, a, b


def _tau(i, j, a, b):
    return ((2 * (N_OCC + a), 1), (2 * (N_OCC + b) + 1, 1), (2 * i, 0), (2 * j + 1, 0))


def model_problem(seed=11, pairs_only=False):
    """Orbital energies, density-density repulsion and the opposite-spin double
    excitations (every one, or the pair moves i i -> a a) with their adjoints;
    a Hermitian Hamiltonian."""
    rng = np.random.default_rng(seed)
    terms = {(): 0.0}
    for p in range(N_SO):
        terms[((p, 1), (p, 0))] = complex(EPS[p // 2])
    for p in range(N_SO):
        for q in range(p):
            # -U a+_p a+_q a_p a_q = U n_p n_q, canonical order
            terms[((p, 1), (q, 1), (p, 0), (q, 0))] = complex(-0.15 * rng.uniform(0.5, 1.0))
    for i, j, a, b in _doubles(pairs_only):
        g = complex(0.12 * rng.uniform(-1.0, 1.0))
        t = _tau(i, j, a, b)
        terms[t] = terms.get(t, 0) + g
        terms[adjoint_term(t)] = terms.get(adjoint_term(t), 0) + g.conjugate()
    occupied = set(range(2 * N_OCC))
    return SimpleNamespace(
        hamiltonian=SimpleNamespace(terms=terms), occupied=occupied, n_orb=N_OCC + N_VIR,
        n_elec=2 * N_OCC, n_core=0, n_act=N_OCC + N_VIR, n_act_elec=2 * N_OCC, n_vir=0,
        e_ref=0.0, extras={"eps": EPS.copy()})


def model_generators(pairs_only=False):
    """Unit generators {tau: 1, tau^dagger: -1} and their excitation terms."""
    gens, taus = [], []
    for i, j, a, b in _doubles(pairs_only):
        t = _tau(i, j, a, b)
        gens.append({t: 1 + 0j, adjoint_term(t): -1 + 0j})
        taus.append(t)
    return gens, taus


def dense_residuals(problem, taus, theta):
    """<HF| tau^dagger e^{-sigma} H e^{sigma} |HF> for every tau, from Fock-space
    matrices and the exact exponential (no truncated series)."""
    import scipy.linalg

    space = Dense(N_SO)
    sigma = {}
    for t, th in zip(taus, theta):
        sigma[t] = sigma.get(t, 0) + th
        sigma[adjoint_term(t)] = sigma.get(adjoint_term(t), 0) - th
    u = scipy.linalg.expm(space.matrix(sigma))
    hbar = np.linalg.solve(u, space.matrix(problem.hamiltonian.terms) @ u)
    hf = space.vector(problem.occupied)
    return np.array([np.vdot(space.matrix({t: 1.0}) @ hf, hbar @ hf).real for t in taus])

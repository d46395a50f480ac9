"""The tuned kernel against a plain transcription of its algorithm, written
here in Python: every rescan from the left end, a dictionary as key index. The
two must agree exactly in keys, key order and values, on random operators and
on molecular Hamiltonians with their nested commutators."""

from __future__ import annotations

import random

import pytest

import tesvar.backends.tomrel  # noqa: F401  (puts _vendor on the search path)

import _velmar  # noqa: E402
from _oracles import double_generator, random_op  # noqa: E402

CUT = 1e-8
SKIP = 1e-300


class OracleAcc:
    def __init__(self):
        self.entries = []
        self.index = {}

    def add(self, key, c):
        p = self.index.get(key)
        if p is not None:
            total = self.entries[p][1] + c
            if abs(total) < CUT:
                del self.index[key]
                self.entries[p] = (key, 0j)
            else:
                self.entries[p] = (key, total)
        elif not abs(c) < CUT:
            self.index[key] = len(self.entries)
            self.entries.append((key, c))

    def result(self):
        return {k: c for k, c in self.entries if not (c.real == 0 and c.imag == 0)}


def oracle_normal_order(ops, c, acc):
    if not ops:
        acc.add((), c)
        return
    stack = [(list(ops), c)]
    while stack:
        s, g = stack[-1]
        restart = False
        for i in range(len(s) - 1):
            (p, x), (q, y) = s[i], s[i + 1]
            if x == 0 and y == 1:
                if p == q:
                    swapped = s[:i] + [(q, 1), (p, 0)] + s[i + 2:]
                    stack[-1] = (s[:i] + s[i + 2:], g)
                    stack.append((swapped, -g))
                else:
                    s[i], s[i + 1] = (q, 1), (p, 0)
                    stack[-1] = (s, -g)
                restart = True
                break
            if x != y:
                continue
            if p == q:
                stack.pop()
                restart = True
                break
            if q > p:
                s[i], s[i + 1] = s[i + 1], s[i]
                stack[-1] = (s, -g)
                restart = True
                break
        if restart:
            continue
        stack.pop()
        acc.add(tuple(s), g)


def oracle_product(a, b, commutator):
    acc = OracleAcc()
    for ka, ca in a.items():
        ca = complex(ca)
        for kb, cb in b.items():
            c = ca * complex(cb)
            if abs(c) < SKIP:
                continue
            oracle_normal_order(list(ka) + list(kb), c, acc)
            if commutator:
                oracle_normal_order(list(kb) + list(ka), -c, acc)
    return acc.result()


def same(got, want):
    assert list(got) == list(want)
    assert all(got[k] == want[k] for k in want)


def _random_op(rng, n_terms, n_modes, max_len):
    # Coefficients that often cancel exactly, and some near the cut.
    return random_op(rng, n_modes, n_terms, max_len,
                     coefficient=lambda r: r.choice([1, -1, 0.5, 1e-8, 2e-8, 1.5 + 2j, 9e-9]))


# Modes 0..5 as the kernel's indices: as they are, and spread over the signed
# range the kernel compares (its extremes, and negatives next to 0).
INDICES = {"0..5": range(6), "signed": (-128, -2, -1, 0, 1, 127)}


def _relabelled(op, indices):
    return {tuple((indices[p], a) for p, a in t): c for t, c in op.items()}


@pytest.mark.parametrize("indices", INDICES)
@pytest.mark.parametrize("seed", range(6))
def test_random_operators(seed, indices):
    rng = random.Random(seed)
    a = _relabelled(_random_op(rng, 25, 6, 6), INDICES[indices])
    b = _relabelled(_random_op(rng, 15, 6, 6), INDICES[indices])
    same(_velmar.fast_mul(a, b), oracle_product(a, b, False))
    same(_velmar.fast_comm(a, b), oracle_product(a, b, True))
    for term in list(a)[:10]:
        acc = OracleAcc()
        oracle_normal_order(list(term), 1 + 0j, acc)
        same(_velmar.fast_normal_order(term), acc.result())


def test_molecular_nested_commutators():
    from _problems import h2o_sto3g

    prob = h2o_sto3g()
    h = dict(prob.hamiltonian.terms)
    gen = double_generator(6, 7, 11, 10)
    gen.update({k: 0.3 * v for k, v in double_generator(8, 9, 13, 10).items()})
    cur_fast, cur_oracle = h, h
    for _ in range(2):
        cur_fast = _velmar.fast_comm(cur_fast, gen)
        cur_oracle = oracle_product(cur_oracle, gen, True)
        same(cur_fast, cur_oracle)
        # Truncated to two-body, as the transforms do.
        cur_fast = {t: c for t, c in cur_fast.items() if len(t) <= 4}
        cur_oracle = {t: c for t, c in cur_oracle.items() if len(t) <= 4}
    same(_velmar.fast_mul(h, gen), oracle_product(h, gen, False))

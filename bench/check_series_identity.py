#!/usr/bin/env python3
"""Record the CPU backend's series results on the real operators of a vesk run,
then check that another build gives them bit for bit.

    record: PYTHONPATH=src python3 bench/check_series_identity.py record DIR [--steps 20]
    check:  PYTHONPATH=src python3 bench/check_series_identity.py check DIR [--products]

`record` runs vesk on H2O/STO-3G (the window of examples/h2o.in, as in
bench_vesk.py) on the CPU backend, keeps every rotation's operands and the
generator pool, and stores the results of rotate_single (max_body None, 2, 1),
similarity_transform and gradient over the pool for a spread of steps. `check`
recomputes them with the build on the path and compares keys, key order,
value types and the bits of every value (signed zeros and NaN payloads
included). It prints the time of each call, so the two runs also compare speed;
with --products it also counts the (term, generator term) products each
rotation forms (through the dictionary path) and prints the time per product.
"""

from __future__ import annotations

import argparse
import pickle
import struct
import sys
from pathlib import Path

import _bench

_bench.use_tree("src")

MAX_BODIES = (None, 2, 1)


def bits(value):
    """Type and exact bits of a coefficient."""
    if isinstance(value, complex):
        return (complex, struct.pack("<dd", value.real, value.imag))
    if isinstance(value, float):
        return (float, struct.pack("<d", value))
    return (type(value), repr(value))


def fingerprint(op):
    return [(k, bits(v)) for k, v in op.items()]


def capture(steps):
    """Operands of every rotation of a vesk run, and the pool it screened."""
    from bench_vesk import make_problem
    import tesvar.methods.vesk as vesk
    from tesvar.backends.tomrel import Tomrel

    rem, prob = make_problem()
    inner = Tomrel()
    calls, pools = [], []

    class Recorder:
        name = inner.name

        def gradient(self, h, g, occ):
            if not pools or pools[-1][0] is not h:
                pools.append((h, [], occ))
            pools[-1][1].append(g)
            return inner.gradient(h, g, occ)

        def optimal_theta(self, *a, **k):
            return inner.optimal_theta(*a, **k)

        def rotate_single(self, h, g, theta, **kw):
            calls.append((dict(h), dict(g), theta))
            return inner.rotate_single(h, g, theta, **kw)

        def __getattr__(self, name):
            return getattr(inner, name)

    opt = dict(rem, n_generators=steps, checkpoints=[])
    vesk.VESK(opt).run(prob, Recorder())
    pool = [dict(g) for g in pools[0][1]]
    occ = sorted(pools[0][2])
    return calls, pool, occ


def cases(calls, pool):
    """(name, callable on a backend) for a spread of steps."""
    n = len(calls)
    picks = sorted({0, 1, n // 4, n // 2, n - 1} & set(range(n)))
    out = []
    for i in picks:
        h, g, theta = calls[i]
        for mb in MAX_BODIES:
            out.append((f"rotate step {i + 1} ({len(h)} terms) max_body={mb}",
                        lambda be, h=h, g=g, t=theta, mb=mb: be.rotate_single(h, g, t, max_body=mb)))
    for i in picks[:3]:
        h, g, _ = calls[i]
        for mb in MAX_BODIES:
            out.append((f"similarity step {i + 1} n_comm=3 max_body={mb}",
                        lambda be, h=h, g=g, mb=mb: be.similarity_transform(h, g, n_comm=3, max_body=mb)))
    return out


def gradient_cases(calls, pool, occ):
    n = len(calls)
    out = []
    for i in sorted({0, n // 2, n - 1}):
        h = calls[i][0]
        out.append((f"gradients step {i + 1} over {len(pool)} generators",
                    lambda be, h=h: [struct.pack("<d", be.gradient(h, g, occ)) for g in pool]))
    return out


def counting_backend():
    """The CPU backend on its dictionary path, counting the pairs each
    commutator forms (len(a) * len(b))."""
    from tesvar.backends.tomrel import Tomrel

    class Counting(Tomrel):
        products = 0

        def commutator(self, a, b):
            Counting.products += len(a) * len(b)
            return Tomrel.commutator(self, a, b)

    return Counting


def run_all(calls, pool, occ, products=False):
    from tesvar.backends.tomrel import Tomrel

    be = Tomrel()
    results = {}
    for name, fn in cases(calls, pool):
        out, dt = _bench.timed(fn, be)
        results[name] = fingerprint(out)
        extra = ""
        if products and name.startswith("rotate") and name.endswith("max_body=None"):
            cls = counting_backend()
            fn(cls())
            extra = f", {cls.products} products, {dt / cls.products * 1e9:.0f} ns per product"
        print(f"{dt:8.3f} s  {name}: {len(out)} terms{extra}", flush=True)
    for name, fn in gradient_cases(calls, pool, occ):
        results[name], dt = _bench.timed(fn, be)
        print(f"{dt:8.3f} s  {name}", flush=True)
    return results


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=["record", "check"])
    ap.add_argument("dir")
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--products", action="store_true")
    args = ap.parse_args(argv)
    d = Path(args.dir)
    if args.mode == "record":
        d.mkdir(parents=True, exist_ok=True)
        calls, pool, occ = capture(args.steps)
        with open(d / "operands.pkl", "wb") as f:
            pickle.dump((calls, pool, occ), f, protocol=pickle.HIGHEST_PROTOCOL)
        results = run_all(calls, pool, occ)
        with open(d / "results.pkl", "wb") as f:
            pickle.dump(results, f, protocol=pickle.HIGHEST_PROTOCOL)
        print(f"recorded {len(results)} cases in {d}")
        return 0
    with open(d / "operands.pkl", "rb") as f:
        calls, pool, occ = pickle.load(f)
    with open(d / "results.pkl", "rb") as f:
        want = pickle.load(f)
    got = run_all(calls, pool, occ, args.products)
    bad = [name for name in want if got.get(name) != want[name]]
    for name in bad:
        g, w = got.get(name), want[name]
        first = next((i for i, (x, y) in enumerate(zip(g, w)) if x != y), min(len(g), len(w)))
        print(f"DIFFERS: {name}: {len(g)} vs {len(w)} entries, first difference at {first}")
    print("identical" if not bad else f"{len(bad)} of {len(want)} cases differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

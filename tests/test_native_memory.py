"""Running out of memory inside a native module is MemoryError, wherever the
module meets it: while it computes, while it builds the tuples and
dictionaries of its result, and on its first C++ exception of the process.

Each case runs in a child process that builds its inputs and then makes the
call in forked grandchildren under a sweep of address-space limits, from far
too little to more than enough, so that the call runs out at many different
points. Every outcome must be a result or MemoryError."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tesvar

SRC = os.path.dirname(os.path.dirname(os.path.abspath(tesvar.__file__)))
TESTS = os.path.dirname(os.path.abspath(__file__))

# Fractions of the memory the call takes at its peak, added to what the
# process maps before the call; closer together where the result is built.
FRACTIONS = [0.1, 0.2, 0.3, 0.4] + [0.5 + 0.025 * k for k in range(25)]

SWEEP = """
import ctypes, itertools, json, os, random, resource, sys
sys.path.insert(0, {tests!r})

def rand_op(n, seed, n_modes):
    rng = random.Random(seed)
    op = {{}}
    while len(op) < n:
        p, q = sorted(rng.sample(range(n_modes), 2), reverse=True)
        r, s = sorted(rng.sample(range(n_modes), 2), reverse=True)
        op[((p, 1), (q, 1), (r, 0), (s, 0))] = rng.uniform(-1, 1)
    return op

def block(action, modes):
    # Every three-operator string of one action on `modes`, in canonical order:
    # a product of a creator block with an annihilator block on other modes
    # is one distinct term per pair, none cancelling.
    return {{tuple((p, action) for p in sorted(t, reverse=True)): 0.5
            for t in itertools.combinations(modes, 3)}}

{setup}

def mapped():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()

def attempt(limit):
    pid = os.fork()
    if pid == 0:
        try:
            resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
            call()
            code = 0
        except MemoryError:
            code = 1
        except BaseException as exc:
            sys.stderr.write(type(exc).__name__ + ": " + str(exc) + "\\n")
            code = 2
        os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmPeak:"):
            return int(line.split()[1]) * 1024

start = mapped()
call()
scale = peak() - start  # at least what the call takes at its peak
ctypes.CDLL(None).malloc_trim(0)  # give back what the call freed
base = mapped()  # what each attempt starts from
outcomes = [attempt(base + int(f * scale)) for f in {fractions!r}]
print(json.dumps(outcomes))
"""

CASES = {
    "kernel product": """
        import tesvar.backends.tomrel
        import _velmar
        a, b = block(1, range(14)), block(0, range(14, 28))
        call = lambda: _velmar.fast_mul(a, b)
        """,
    "cpu backend product": """
        from tesvar.backends.tomrel import Tomrel
        cpu = Tomrel()
        a, b = block(1, range(14)), block(0, range(14, 28))
        call = lambda: cpu.multiply(a, b)
        """,
    "majorana expansion": """
        from tesvar.downfold import majorana
        op = rand_op(3000, 1, 40)
        call = lambda: majorana.expand_to_majorana(op)
        """,
    "determinant space": """
        from tesvar.core import _detspace
        rng = random.Random(3)
        state = {}
        while len(state) < 4000:
            state[sum(1 << k for k in rng.sample(range(24), 8))] = 1.0
        op = rand_op(800, 2, 24)
        call = lambda: _detspace.apply(op, state, 24)
        """,
    "gpu backend conversion": """
        import _fake_cupy
        sys.modules["cupy"] = _fake_cupy.make()
        import numpy as np
        from tesvar.backends.bralen import Bralen
        lo, hi, c = Bralen._to_maj(np, rand_op(2500, 1, 40))
        call = lambda: Bralen._from_maj(np, lo, hi, c, 20, 1e-12)
        """,
}


def sweep(case):
    code = SWEEP.format(tests=TESTS, setup=textwrap.dedent(CASES[case]), fractions=FRACTIONS)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=600)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1]), out.stderr


@pytest.mark.parametrize("case", CASES)
def test_running_out_of_memory_is_memory_error(case):
    outcomes, errors = sweep(case)
    # 0: a result, 1: MemoryError; 2: another exception, anything else: the
    # process died (127: the C++ runtime could not make its exception state).
    assert set(outcomes) <= {0, 1}, (outcomes, errors)
    assert 1 in outcomes and 0 in outcomes, outcomes

"""The CPU backend's native series (products remembered and replayed, strings
on integer ids) against its dictionary path, which forms every commutator
afresh through the kernel: keys, key order, value types and the exact bits of
every value, signed zeros included. Also: Ctrl-C stops a long rotation."""

from __future__ import annotations

import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from tesvar.backends.tomrel import Tomrel

from _interrupt import popen_interruptible
from _dict_path import DictPath
from _oracles import double_generator



def fingerprint(op):
    out = []
    for k, v in op.items():
        if isinstance(v, complex):
            out.append((k, complex, struct.pack("<dd", v.real, v.imag)))
        elif isinstance(v, float):
            out.append((k, float, struct.pack("<d", v)))
        else:
            out.append((k, type(v), repr(v)))
    return out


@pytest.fixture(scope="module")
def operands():
    """A molecular Hamiltonian rotated once, as a greedy run carries it (with
    three- and four-body terms), with signed zeros and an integer coefficient."""
    from _problems import h2o_sto3g

    cpu = Tomrel()
    h = dict(h2o_sto3g().hamiltonian.terms)
    h = cpu.rotate_single(h, double_generator(6, 7, 11, 10, 1.0), 0.12, max_body=None, substeps=4)
    h[((3, 1), (3, 0))] = -0.0
    h[((5, 1), (4, 0))] = complex(0.0, -0.0)
    h[((2, 1), (2, 0))] = 3
    g = double_generator(4, 5, 13, 12, 1.0)
    g.update(double_generator(6, 9, 13, 10, 0.5))
    return h, g


@pytest.mark.parametrize("max_body", [None, 2, 1])
def test_rotation_is_bit_identical_to_the_dictionary_path(operands, max_body):
    h, g = operands
    got = Tomrel().rotate_single(h, g, 0.3, max_body=max_body, substeps=2)
    want = DictPath().rotate_single(h, g, 0.3, max_body=max_body, substeps=2)
    assert fingerprint(got) == fingerprint(want)
    assert len(got) > 40


@pytest.mark.parametrize("max_body", [None, 2, 1])
def test_similarity_is_bit_identical_to_the_dictionary_path(operands, max_body):
    h, g = operands
    got = Tomrel().similarity_transform(h, g, n_comm=3, max_body=max_body)
    want = DictPath().similarity_transform(h, g, n_comm=3, max_body=max_body)
    assert fingerprint(got) == fingerprint(want)


@pytest.mark.parametrize("h", [
    "{((0, 1), (0, 0)): 1.0, ((1, 1), (1, 0)): 0.5, ((2, 1), (1, 1), (2, 0), (1, 0)): 0.1}",
    "{}",  # nothing to commute: the sub-steps alone must stay interruptible
])
def test_ctrl_c_stops_a_long_rotation(h):
    """A real SIGINT reaches a rotation that would otherwise run for hours."""
    import tesvar

    src = os.path.dirname(os.path.dirname(os.path.abspath(tesvar.__file__)))
    child = textwrap.dedent(f"""
        from tesvar.backends.tomrel import Tomrel
        h = {h}
        g = {{((2, 1), (0, 0)): 1.0, ((0, 1), (2, 0)): -1.0}}
        print("started", flush=True)
        try:
            Tomrel().rotate_single(h, g, 0.3, max_body=None, substeps=10**12)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    proc = popen_interruptible([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, PYTHONPATH=src))
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(0.5)  # let the rotation start
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)  # guards a hang; never reached when it works
    finally:
        proc.kill()
    assert out.strip() == "interrupted"

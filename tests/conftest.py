import os

# The dense oracles work on matrices of a few hundred rows, where a BLAS
# thread pool only adds overhead, and on a loaded machine its spinning threads
# slow an eigensolver down a hundredfold. Set before NumPy loads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import warnings

import pytest


@pytest.fixture
def no_warnings():
    """Fail the test on any warning raised inside it."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


@pytest.fixture(autouse=True)
def _no_real_qforte(monkeypatch):
    """sotran prefers QForte when it imports; keep runs on the built-in solver.

    A None entry in sys.modules makes ``import qforte`` raise ImportError. Tests of
    the QForte bridge put a stand-in module there instead.
    """
    import sys

    monkeypatch.setitem(sys.modules, "qforte", None)


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt, as in a run started from a terminal: a
    launcher that ignores it (nohup, `cmd &` in a script) would leave the
    interrupt cases nothing to watch."""
    import signal

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)

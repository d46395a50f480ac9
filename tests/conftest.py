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

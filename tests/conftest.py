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

import warnings

import pytest


@pytest.fixture
def no_warnings():
    """Fail the test on any warning raised inside it."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield

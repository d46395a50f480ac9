"""rotate_single beyond the reach of its fixed series: refused with a clear
error on every backend, while converged rotations keep their values (checked
against the exact rotation of a two-level system)."""

import math

import pytest

from tesvar.registry import make_backend

BACKENDS = ["openfermion", "cpu"]

# a+_1 a_0 - a+_0 a_1: rotates n0 into n1 with angle theta.
A = {((1, 1), (0, 0)): 1.0, ((0, 1), (1, 0)): -1.0}
N0 = {((0, 1), (0, 0)): 1.0}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("theta, substeps", [
    (80.0, 16), (1000.0, 16), (-1000.0, 16), (40.0, 16), (1e6, 1000),
])
def test_unconverged_series_is_refused(backend, theta, substeps):
    b = make_backend(backend)
    with pytest.raises(ValueError, match=r"theta=" + re_escape(repr(theta)) + r".*did not converge"):
        b.rotate_single(N0, A, theta, max_body=None, substeps=substeps)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("theta", [math.inf, -math.inf, math.nan])
def test_non_finite_angles_are_refused(backend, theta):
    # The series of a non-finite angle never converges (a NaN total counts as
    # not converged), so no backend hands back NaN or infinite coefficients.
    b = make_backend(backend)
    with pytest.raises(ValueError, match=r"theta=" + re_escape(repr(theta))):
        b.rotate_single(N0, A, theta, max_body=None)


@pytest.mark.parametrize("backend", ["openfermion", "cpu"])
@pytest.mark.parametrize("theta, substeps", [(0.3, 16), (-2.0, 16), (10.0, 16), (80.0, 400)])
def test_converged_rotations_match_the_exact_result(backend, theta, substeps):
    b = make_backend(backend)
    out = b.rotate_single(N0, A, theta, max_body=None, substeps=substeps)
    c, s = math.cos(theta), math.sin(theta)
    assert out[((0, 1), (0, 0))] == pytest.approx(c * c, abs=1e-9)
    assert out[((1, 1), (1, 0))] == pytest.approx(s * s, abs=1e-9)


def test_large_operator_scale_does_not_count_as_divergence():
    # The criterion is relative to the input: a big coefficient converges
    # exactly as a unit one does.
    b = make_backend("openfermion")
    out = b.rotate_single({((0, 1), (0, 0)): 1e6}, A, 10.0, max_body=None)
    assert out[((0, 1), (0, 0))] == pytest.approx(1e6 * math.cos(10.0) ** 2, rel=1e-9)


def re_escape(text):
    import re

    return re.escape(text)

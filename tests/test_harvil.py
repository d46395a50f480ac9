"""HARVIL with synthetic amplitudes and a scripted backend: the generator it
builds, the filters, the warnings and the calls it makes."""

import math
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

from tesvar.backends.base import TransformTooLarge
from tesvar.methods import harvil
import openfermion as of
from tesvar.methods.base import Method, Result

NAN = float("nan")
INF = float("inf")


def _sigma(t2, n_core=0, n_act=1, lo=0.0, hi=INF, externals_only=False):
    return harvil._build_sigma(t2, n_core=n_core, n_act=n_act, band_lo=lo, band_hi=hi,
                               externals_only=externals_only)


def _fop(d):
    out = of.FermionOperator()
    out.terms = dict(d)
    return out


# ------------------------------------------------------------------ generator

def test_sigma_is_minus_t2_on_the_textbook_excitation():
    # Two occupied, two virtual spatial orbitals; every amplitude distinct.
    t2 = np.arange(1, 17, dtype=float).reshape(2, 2, 2, 2) * 1e-3
    sigma, n_folded, l1 = _sigma(t2, n_act=0)  # empty window: everything folds
    assert n_folded == 16 and len(sigma) == 32
    assert l1 == pytest.approx(t2.sum())
    # PySCF's T2 = sum t2[i,j,a,b] a+_{a up} a+_{b down} a_{j down} a_{i up};
    # sigma must be T2 - T2^dagger.
    t = of.FermionOperator()
    for (i, j, a, b), v in np.ndenumerate(t2):
        t += of.FermionOperator(((2 * (2 + a), 1), (2 * (2 + b) + 1, 1), (2 * j + 1, 0), (2 * i, 0)), v)
    expected = of.normal_ordered(t - of.hermitian_conjugated(t))
    assert of.normal_ordered(_fop(sigma) - expected).induced_norm() < 1e-15
    assert all(type(c) is complex for c in sigma.values())
    # anti-Hermitian
    assert of.normal_ordered(_fop(sigma) + of.hermitian_conjugated(_fop(sigma))).induced_norm() < 1e-15


@pytest.mark.parametrize("value, lo, hi, folded", [
    (0.001, 0.001, 0.01, True),     # lower bound inclusive
    (0.01, 0.001, 0.01, False),     # upper bound exclusive
    (-0.005, 0.001, 0.01, True),    # band tests |amp|
    (NAN, 0.0, INF, False),         # NaN amplitude never folds
    (0.005, NAN, 0.01, False),      # NaN bound folds nothing
    (0.005, 0.001, NAN, False),
    (12.0, 0.001, INF, True),       # infinite upper bound
    (0.005, 0.01, 0.001, False),    # inverted band
])
def test_amplitude_band(value, lo, hi, folded):
    t2 = np.full((1, 1, 1, 1), value)
    sigma, n_folded, l1 = _sigma(t2, lo=lo, hi=hi)
    assert n_folded == int(folded)
    assert len(sigma) == 2 * n_folded
    assert l1 == (abs(value) if folded else 0.0)


# (i, j, a, b) -> passes? for 3 occupied orbitals (core {0}), window {1, 2, 3},
# two external virtuals {4, 5}.
FILTER_CASES = [
    ((0, 0, 1, 2), True, True),
    ((0, 0, 0, 1), True, False),
    ((0, 1, 1, 1), True, False),
    ((1, 2, 0, 0), False, False),
    ((1, 2, 0, 1), False, True),
    ((0, 1, 0, 0), False, True),
]


@pytest.mark.parametrize("quad, externals_only, passes", FILTER_CASES)
def test_externals_filter(quad, externals_only, passes):
    t2 = np.zeros((3, 3, 3, 3))
    t2[quad] = 0.005
    _, n_folded, _ = _sigma(t2, n_core=1, n_act=3, lo=0.001, hi=0.01, externals_only=externals_only)
    assert n_folded == int(passes)


def test_mirrored_and_diagonal_doubles_all_fold():
    t2 = np.full((2, 2, 2, 2), 0.004)
    _, n_folded, _ = _sigma(t2, n_act=0, lo=0.001, hi=0.01)
    assert n_folded == 16  # i = j, a = b and (j, i, b, a) mirrors included


@pytest.mark.parametrize("n_core, n_act, externals_only", [
    (0, 4, False),  # window spans every orbital
    (0, 4, True),
    (0, 2, True),   # no frozen core: externals-only admits nothing
])
def test_filters_that_admit_nothing(n_core, n_act, externals_only):
    t2 = np.full((2, 2, 2, 2), 0.005)
    sigma, n_folded, l1 = _sigma(t2, n_core=n_core, n_act=n_act, lo=0.001, hi=0.01,
                                 externals_only=externals_only)
    assert (sigma, n_folded, l1) == ({}, 0, 0.0)


@pytest.mark.parametrize("t2, exc, text", [
    (np.zeros((1, 1, 1)), ValueError, "not enough values to unpack"),
    (np.zeros((1, 1, 1, 1, 1)), ValueError, "too many values to unpack"),
    (np.array([[[["x"]]]], dtype=object), ValueError, None),
    (np.array([[[[None]]]], dtype=object), TypeError, None),
])
def test_bad_amplitudes(t2, exc, text):
    with pytest.raises(exc, match=text):
        _sigma(t2)


def test_build_sigma_arguments():
    t2 = np.full((1, 1, 1, 1), 0.005)
    with pytest.raises(TypeError):
        harvil._build_sigma(t2, 0, 1, 0.0, 1.0, True)  # the five are keyword-only
    with pytest.raises(TypeError):
        harvil._build_sigma(t2, n_core=0, n_act=1, band_lo=0.0, band_hi=1.0)
    with pytest.raises(TypeError, match="n_act"):
        harvil._build_sigma(t2, n_core=0, n_act=None, band_lo=0.0, band_hi=1.0, externals_only=1)
    # a text is no count, though int() would read the digits in it
    with pytest.raises(TypeError, match="n_core"):
        harvil._build_sigma(t2, n_core="0", n_act=1, band_lo=0.0, band_hi=1.0, externals_only=1)
    with pytest.raises(TypeError, match="n_act"):
        harvil._build_sigma(t2, n_core=0, n_act=b"1", band_lo=0.0, band_hi=1.0, externals_only=1)
    # float()'s refusal named, and kept as the cause
    with pytest.raises(TypeError) as refused:
        harvil._build_sigma(t2, n_core=0, n_act=1, band_lo=0.0, band_hi=None, externals_only=1)
    assert str(refused.value) == "band_hi must be a number, not NoneType"
    cause = refused.value.__cause__
    assert type(cause) is TypeError
    assert str(cause) == "float() argument must be a string or a real number, not 'NoneType'"
    with pytest.raises(TypeError, match=r"^n_act must be a real number, not complex$"):
        harvil._build_sigma(t2, n_core=0, n_act=1j, band_lo=0.0, band_hi=1.0, externals_only=1)
    # numeric strings and truth values convert
    out = harvil._build_sigma(t2=t2, n_core=0.0, n_act=1, band_lo="0.001", band_hi="inf",
                              externals_only="")
    assert out[1] == 1


# Windows whose spin-orbital bounds do not fit 64 bits: refused, never wrapped
# around (the first would otherwise keep a double inside the window).
@pytest.mark.parametrize("n_core, n_act", [(-2**62 - 1, 2**62 + 10), (2**62, 0),
                                           (1, 2**63 - 1), (-2**63, -1)])
def test_build_sigma_refuses_windows_beyond_64_bits(n_core, n_act):
    t2 = np.full((1, 1, 1, 1), 0.005)
    with pytest.raises(OverflowError, match="active window bounds"):
        _sigma(t2, n_core=n_core, n_act=n_act)


# ------------------------------------------------------------------------ run

class ScriptedBackend:
    """Stand-in backend: the fold's Hartree-Fock values come from a script
    (before, after) and the calls are noted in order."""

    name = "stub"

    def __init__(self, before=-1.0, after=-1.01):
        self.values = [before, after]
        self.calls = []

    def normal_order(self, h):
        # the fold's Hartree-Fock value is read off the canonical operator
        self.calls.append(("hf", h))
        return {(): complex(self.values[len([c for c in self.calls if c[0] == "hf"]) - 1], 0.3)}

    def similarity_transform(self, h, generator, *, n_comm, max_body):
        self.calls.append(("bch", h, generator, n_comm, max_body))
        return {**h, ("folded",): 1.0}


def _problem(n_core=1, n_act=1):
    terms = {(): 0.25 + 0j}
    return SimpleNamespace(hamiltonian=SimpleNamespace(terms=terms), occupied={0, 1, 2, 3},
                           n_orb=4, n_elec=4, n_core=n_core, n_act=n_act, n_act_elec=2,
                           e_ref=-2.5, extras={})


def _options(**over):
    opt = {"harvil_n_comm": 3, "harvil_band_lo": 0.001, "harvil_band_hi": 0.01,
           "harvil_externals_only": True, "harvil_max_body": 2}
    opt.update(over)
    return opt


@pytest.fixture
def wired(monkeypatch):
    rec = SimpleNamespace(t2_calls=[], projected=[], fci=[])
    # 2 occupied (core {0}, active {1}), 2 virtual (external {3} beyond window)
    rec.t2 = np.zeros((2, 2, 2, 2))
    rec.t2[0, 0, 1, 1] = -0.004  # core -> external: folds by default

    def compute_t2(problem, kind):
        rec.t2_calls.append(kind)
        return rec.t2

    def project(op, problem):
        rec.projected.append(op)
        return {"projected": op}

    def fci(op, n_so, n_el):
        rec.fci.append((n_so, n_el))
        return -7.5

    monkeypatch.setattr(harvil, "compute_t2", compute_t2)
    monkeypatch.setattr(harvil, "downfold_to_active", project)
    monkeypatch.setattr(harvil, "fci_energy", fci)
    return rec


def _run(opt, backend, problem=None):
    return harvil.HARVIL(opt).run(problem=problem or _problem(), backend=backend)


def test_class_shape():
    assert issubclass(harvil.HARVIL, Method) and harvil.HARVIL.name == "harvil"


def test_fold_path(wired, no_warnings):
    backend = ScriptedBackend(before=-1.0, after=-1.0125)
    problem = _problem()
    res = _run(_options(harvil_band_hi=1, harvil_n_comm=4.7), backend, problem)
    assert isinstance(res, Result)
    assert wired.t2_calls == ["ccsd_screened"]
    kinds = [c[0] for c in backend.calls]
    assert kinds == ["hf", "bch", "hf"]
    _, h, sigma, n_comm, max_body = backend.calls[1]
    assert h == problem.hamiltonian.terms and h is not problem.hamiltonian.terms
    assert (n_comm, max_body) == (4, 2)
    assert backend.calls[2][1] == {(): 0.25 + 0j, ("folded",): 1.0}
    assert wired.projected == [backend.calls[2][1]]
    assert wired.fci == [(2, 2)]
    assert (res.method, res.backend, res.energy, res.reference_energy) == ("harvil", "stub", -7.5, -2.5)
    assert res.effective_hamiltonian == {"projected": backend.calls[2][1]}
    obs = res.observables
    assert list(obs) == ["sigma_terms", "n_folded", "sigma_l1", "n_comm", "max_body", "band",
                         "externals_only", "dE_hf_mHa"]
    assert obs["sigma_terms"] == len(sigma) == 2 and obs["n_folded"] == 1
    assert obs["sigma_l1"] == 0.004
    assert obs["n_comm"] == 4 and obs["max_body"] == 2
    assert obs["band"] == [0.001, 1.0] and type(obs["band"][1]) is float
    assert obs["externals_only"] is True
    assert obs["dE_hf_mHa"] == pytest.approx(-12.5)
    assert problem.hamiltonian.terms == {(): 0.25 + 0j}


@pytest.mark.parametrize("lo, hi, shown", [
    (0.001, 0.01, "[0.001, 0.01)"),
    (1e-5, 0.001, "[1e-05, 0.001)"),
    (0.5, INF, "[0.5, inf)"),
    (0.01, 0.001, "[0.01, 0.001)"),
])
def test_no_op_path(wired, lo, hi, shown):
    wired.t2 = np.zeros((2, 2, 2, 2))
    backend = ScriptedBackend()
    with pytest.warns(RuntimeWarning) as caught:
        res = _run(_options(harvil_band_lo=lo, harvil_band_hi=hi), backend)
    assert [str(w.message) for w in caught] == [
        f"HARVIL: no external doubles in band {shown} \u2014 fold is a no-op (returning bare H)."]
    assert [c[0] for c in backend.calls] == ["hf"]
    assert wired.projected == [backend.calls[0][1]]  # the untransformed copy
    obs = res.observables
    assert (obs["sigma_terms"], obs["n_folded"], obs["sigma_l1"], obs["dE_hf_mHa"]) == (0, 0, 0.0, 0.0)
    assert res.energy == -7.5


def test_no_frozen_core_with_externals_only_is_a_no_op(wired):
    with pytest.warns(RuntimeWarning, match="no-op"):
        res = _run(_options(), ScriptedBackend(), _problem(n_core=0, n_act=2))
    assert res.observables["n_folded"] == 0


RISE = ("HARVIL fold RAISED \u27e8HF|H|HF\u27e9 by {} mHa \u2014 the fold is corrupting, not "
        "folding.  Check the amplitude sign (amp=-t2) and harvil_externals_only.")


@pytest.mark.parametrize("before, after, shown", [
    (0.0, 0.005, None),                                   # exactly the tolerance: quiet
    (-1.0, -1.0 + 0.005, None),
    (0.0, math.nextafter(0.005, 1.0), "+5.0"),            # just above: warns
    (-1.0, -1.0 + 0.01234, "+12.3"),
    (-1.0, -1.2, None),                                   # lowering never warns
])
def test_rise_warning_boundary(wired, before, after, shown):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = _run(_options(), ScriptedBackend(before, after))
    texts = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert texts == ([] if shown is None else [RISE.format(shown)])
    assert res.observables["dE_hf_mHa"] == (after - before) * 1000.0  # signed


def test_warning_filters_decide(wired):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="RAISED"):
            _run(_options(), ScriptedBackend(-1.0, 0.0))
    assert wired.projected == []


@pytest.mark.parametrize("missing", ["harvil_n_comm", "harvil_band_lo", "harvil_band_hi",
                                     "harvil_externals_only", "harvil_max_body"])
def test_missing_option_fails_first(wired, missing):
    opt = _options()
    del opt[missing]
    with pytest.raises(KeyError, match=missing):
        _run(opt, ScriptedBackend())
    assert wired.t2_calls == []


# A TypeError from int() or float() comes back naming the option and the
# type given (text), the conversion's own error as its cause.
@pytest.mark.parametrize("key, value, exc, text", [
    ("harvil_n_comm", "three", ValueError, None),
    ("harvil_n_comm", None, TypeError, "harvil_n_comm must be a number, not NoneType"),
    ("harvil_n_comm", 2j, TypeError, "harvil_n_comm must be a real number, not complex"),
    ("harvil_band_lo", None, TypeError, "harvil_band_lo must be a number, not NoneType"),
    ("harvil_band_hi", [0.1], TypeError, "harvil_band_hi must be a number, not list"),
    ("harvil_max_body", 1, ValueError, None),   # would cut the Hamiltonian's own two-body part
    ("harvil_max_body", 0, ValueError, None),
])
def test_bad_option_values(wired, key, value, exc, text):
    with pytest.raises(exc) as refused:
        _run(_options(**{key: value}), ScriptedBackend())
    assert wired.t2_calls == []
    if text is not None:
        assert str(refused.value) == text
        convert = float if "band" in key else int
        with pytest.raises(TypeError) as original:
            convert(value)
        cause = refused.value.__cause__
        assert type(cause) is TypeError and str(cause) == str(original.value)


class OutOfMemory(ScriptedBackend):
    """A backend whose transform outgrows the memory."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def similarity_transform(self, h, generator, *, n_comm, max_body):
        raise self.error


TOO_LARGE = ("the similarity transform would need about 3.7 GiB of memory (487750 terms "
             "after 1 of 3 nested commutators), more than the 1.7 GiB available")


@pytest.mark.parametrize("error, kind, said", [
    (TransformTooLarge(TOO_LARGE), TransformTooLarge, TOO_LARGE),
    (MemoryError("std::bad_alloc"), MemoryError, "std::bad_alloc"),
    (MemoryError(), MemoryError, "no memory left"),
], ids=["refused", "bad-alloc", "bare"])
@pytest.mark.parametrize("over, advice", [
    ({"harvil_max_body": 3, "harvil_externals_only": False, "harvil_band_lo": 1e-4,
      "harvil_band_hi": 1.0},
     "lower harvil_max_body (now 3), lower harvil_n_comm (now 3), narrow the amplitude band "
     "(now harvil_band_lo 0.0001, harvil_band_hi 1) or set harvil_externals_only true "
     "(now false)"),
    # what is already at its least is not offered
    ({"harvil_n_comm": 1}, "narrow the amplitude band (now harvil_band_lo 0.001, "
                           "harvil_band_hi 0.01)"),
], ids=["wide", "least"])
def test_memory_running_out_names_the_options_that_shrink_the_transform(wired, error, kind,
                                                                        said, over, advice):
    with pytest.raises(MemoryError) as exc:
        _run(_options(**over), OutOfMemory(error))
    assert type(exc.value) is kind and exc.value.__cause__ is error
    assert str(exc.value) == f"HARVIL: {said}; {advice} so that the transform keeps fewer terms"
    assert wired.projected == []


def test_option_conversions(wired):
    res = _run(_options(harvil_n_comm="2", harvil_band_lo=0, harvil_band_hi="0.01",
                        harvil_externals_only="no", harvil_max_body=3.9), ScriptedBackend())
    obs = res.observables
    assert (obs["n_comm"], obs["max_body"], obs["band"], obs["externals_only"]) == (2, 3, [0.0, 0.01], True)

"""Keyword registry, value coercion and the calculation record."""

import collections
import dataclasses
import importlib.util
import math
import random
import typing
from pathlib import Path

import pytest

from tesvar.input import keywords as kw

ROOT = Path(__file__).resolve().parent.parent

# name, dtype, default, group, allowed -- the declared registry, in order.
REGISTRY = [
    ("method", "str", "vesk", "general", ("vesk", "harvil", "dalvene", "pardine", "sotran")),
    ("backend", "str", "openfermion", "general", ("openfermion", "cpu", "gpu")),
    ("basis", "str", "sto-3g", "general", None),
    ("charge", "int", 0, "general", None),
    ("multiplicity", "int", 1, "general", None),
    ("reference", "str", "rhf", "general", ("rhf", "rohf", "uhf")),
    ("output", "str", "", "general", None),
    ("verbose", "int", 1, "general", None),
    ("active_space", "str", "avas", "active_space", ("avas", "manual", "full")),
    ("avas_aos", "str_list", [], "active_space", None),
    ("avas_threshold", "float", 0.2, "active_space", None),
    ("n_act", "int", 8, "active_space", None),
    ("n_act_elec", "int", 8, "active_space", None),
    ("orbital_opt", "bool", True, "active_space", None),
    ("oo_multistart", "int", 8, "active_space", None),
    ("n_generators", "int", 100, "vesk", None),
    ("generator_pool", "str", "ccsd_screened", "vesk",
     ("ccsd_screened", "ccd_screened", "mp2_screened", "all_doubles")),
    ("pool_tol", "float", 0.001, "vesk", None),
    ("trunc_eps", "float", 1e-4, "vesk", None),
    ("theta_mode", "str", "analytic", "vesk", ("analytic", "newton")),
    ("checkpoints", "int_list", [], "vesk", None),
    ("harvil_n_comm", "int", 3, "harvil", None),
    ("harvil_band_lo", "float", 0.001, "harvil", None),
    ("harvil_band_hi", "float", 0.01, "harvil", None),
    ("harvil_externals_only", "bool", True, "harvil", None),
    ("harvil_max_body", "int", 2, "harvil", None),
    ("dalvene_order", "int", 2, "dalvene", None),
    ("dalvene_residual_tol", "float", 1e-6, "dalvene", None),
    ("ccsd_n_comm", "int", 2, "pardine", None),
    ("ccsd_max_body", "int", 2, "pardine", None),
    ("sotran_hermitian", "bool", True, "sotran", None),
    ("sotran_pool", "str", "sd", "sotran", ("sd", "d", "gsd")),
    ("sotran_max_iter", "int", 100, "sotran", None),
    ("sotran_res_tol", "float", 1e-5, "sotran", None),
    ("solve_fci", "bool", True, "analysis", None),
    ("lcu_norm", "bool", False, "analysis", None),
    ("save_hamiltonian", "str", "", "analysis", None),
]

HELP = {
    "basis": "Gaussian basis set (any name PySCF understands, e.g. 6-31g, cc-pvdz).",
    "charge": "Total molecular charge (overrides the $molecule charge if set).",
    "multiplicity": "Spin multiplicity 2S+1 (overrides the $molecule value if set).",
    "reference": "SCF reference for the mean field and (semicanonical) CC reference.",
    "output": "Output file path. Empty -> stdout. A `.json` extension also writes a "
    "machine-readable results sidecar.",
    "verbose": "Print verbosity: 0=quiet, 1=normal, 2=debug.",
    "active_space": "How to choose the active space. avas=Atomic Valence Active Space "
    "(automated); manual=use n_act/n_act_elec on the canonical frontier orbitals; "
    "full=no truncation (all orbitals active).",
    "avas_aos": 'AVAS target AO labels, comma-separated and quoted, e.g. `"N 2p", "C 2p"`. '
    "Required when active_space=avas.",
    "avas_threshold": "AVAS singular-value threshold for including an orbital.",
    "n_act": "Number of active spatial orbitals (active_space=manual).",
    "n_act_elec": "Number of active electrons (active_space=manual).",
    "orbital_opt": "Orbital-optimize the active space with CASSCF before downfolding "
    "(VESK/HARVIL strongly benefit from OO orbitals).",
    "oo_multistart": "Number of CASSCF multistart guesses (robustness for hard cases).",
    "n_generators": "VESK: number of greedy-ADAPT generator applications K.",
    "generator_pool": "VESK generator pool. *_screened pools keep doubles with |amp|>pool_tol "
    "from CCSD/CCD/MP2 (singles excluded: they undo orbital optimization). ccd_screened uses "
    "singles-free CCD amplitudes, consistent with OO orbitals.",
    "pool_tol": "Amplitude screening threshold for the generator pool.",
    "trunc_eps": "Majorana L1 truncation threshold applied after each transform (0 disables "
    "truncation; larger = cheaper, less accurate).",
    "theta_mode": "Single-theta optimization. analytic=exact closed form (default); "
    "newton=experimental joint all-theta refinement.",
    "checkpoints": "Generator counts at which to downfold+diagonalize (e.g. 20,40,60). "
    "Empty -> only the final K.",
    "harvil_n_comm": "HARVIL: number of nested commutators in the BCH expansion (HARVIL(2,N)).",
    "harvil_band_lo": "Lower |amplitude| bound for the doubles folded by HARVIL.",
    "harvil_band_hi": "Upper |amplitude| bound for the doubles folded by HARVIL.",
    "harvil_externals_only": "Fold only GENUINE external doubles (no active-space index). "
    "Folding active-touching doubles with fixed amplitudes corrupts the active block; keep "
    "True unless you know why.",
    "harvil_max_body": "Body rank kept after each commutator (2 = standard HARVIL(2,N)).",
    "dalvene_order": "DALVENE excitation order to include (2=doubles).",
    "dalvene_residual_tol": "Convergence threshold on the projective residual.",
    "ccsd_n_comm": "Number of commutators in the non-unitary CCSD H-bar expansion.",
    "ccsd_max_body": "Body rank kept in the downfolded CCSD effective Hamiltonian.",
    "sotran_hermitian": "True=Hermitian (unitary) SOTRAN; False=non-Hermitian (similarity) SOTRAN.",
    "sotran_pool": "SOTRAN operator pool: sd=singles+doubles, d=doubles, gsd=generalized SD.",
    "sotran_max_iter": "Maximum SOTRAN macro-iterations.",
    "sotran_res_tol": "Residual convergence threshold for SOTRAN.",
    "solve_fci": "Exactly diagonalize the downfolded active-space Hamiltonian (FCI).",
    "lcu_norm": "Report the Pauli/Jordan-Wigner LCU 1-norm (lambda) of the result.",
    "save_hamiltonian": "Path to pickle the downfolded effective Hamiltonian (empty=skip).",
}

DEFAULT_TYPES = {"str": str, "int": int, "float": float, "bool": bool, "str_list": list, "int_list": list}


# --------------------------------------------------------------------------- registry


def test_registry_matches_declarations():
    assert [k.name for k in kw._ALL] == [row[0] for row in REGISTRY]
    assert list(kw.KEYWORDS) == [k.name for k in kw._ALL]
    for record, (name, dtype, default, group, allowed) in zip(kw._ALL, REGISTRY):
        assert kw.KEYWORDS[name] is record
        assert (record.name, record.dtype, record.group, record.allowed) == (name, dtype, group, allowed)
        assert type(record.default) is DEFAULT_TYPES[dtype], name
        assert record.default == default, name
        if allowed is not None:
            assert type(record.allowed) is tuple and dtype == "str" and record.default in allowed


def test_registry_counts():
    assert len(kw.KEYWORDS) == len(kw._ALL) == 37
    assert collections.Counter(k.dtype for k in kw._ALL) == {
        "str": 10, "int": 13, "float": 7, "bool": 5, "str_list": 1, "int_list": 1}
    assert collections.Counter(k.group for k in kw._ALL) == {
        "general": 8, "active_space": 7, "vesk": 6, "harvil": 5,
        "dalvene": 2, "pardine": 2, "sotran": 4, "analysis": 3}


def test_help_texts():
    for name, text in HELP.items():
        assert kw.KEYWORDS[name].help == text, name
    method = kw.KEYWORDS["method"].help
    head = "Downfolding/solver method to run. "
    assert method.startswith(head) and method.endswith(".")
    entries = method[len(head):-1].split("; ")
    assert [e.split("=", 1)[0] for e in entries] == list(kw.KEYWORDS["method"].allowed)
    assert entries[1:] == ["harvil=Double Unitary CC", "dalvene=Projective HARVIL",
                           "pardine=non-unitary CCSD similarity transform",
                           "sotran=Projective Quantum Eigensolver"]
    assert len(entries[0]) > len("vesk=")
    backend = kw.KEYWORDS["backend"].help
    prefix = "Compute backend. openfermion=reference (clear, slow); cpu=fast "
    suffix = " fermionic kernel; gpu=CuPy Majorana kernel."
    assert backend.startswith(prefix) and backend.endswith(suffix)
    word = backend[len(prefix):-len(suffix)]
    assert word and " " not in word


def test_keyword_record_class():
    K = kw.Keyword
    assert K.__bases__ == (object,)
    assert K.__doc__.startswith("Declaration of a single input keyword.")
    assert [f.name for f in dataclasses.fields(K)] == ["name", "dtype", "default", "help", "group", "allowed"]
    assert K.__annotations__ == {"name": "str", "dtype": "str", "default": "Any", "help": "str",
                                 "group": "str", "allowed": "tuple[Any, ...] | None"}
    assert typing.get_type_hints(K)["default"] is typing.Any
    rec = K("x", "int", 1, "h")
    assert (rec.group, rec.allowed) == ("general", None)
    assert K(name="x", dtype="int", default=1, help="h", group="general", allowed=None) == rec
    assert repr(rec) == "Keyword(name='x', dtype='int', default=1, help='h', group='general', allowed=None)"
    with pytest.raises(AttributeError):
        rec.name = "y"
    with pytest.raises(AttributeError):
        del rec.help


def test_records_compare_and_hash_by_value():
    method = kw.KEYWORDS["method"]
    twin = kw.Keyword(method.name, method.dtype, method.default, method.help, method.group, method.allowed)
    assert twin == method and hash(twin) == hash(method)
    assert dataclasses.replace(method, help="other") != method
    unhashable = []
    for record in kw._ALL:
        try:
            hash(record)
        except TypeError:
            unhashable.append(record.name)
    assert unhashable == ["avas_aos", "checkpoints"]


def test_list_defaults_are_two_shared_objects():
    a, c = kw.KEYWORDS["avas_aos"].default, kw.KEYWORDS["checkpoints"].default
    assert a == [] and c == [] and a is not c
    assert kw.coerce_value("avas_aos", "") is a
    assert kw.coerce_value("checkpoints", "") is c
    assert kw.coerce_value("checkpoints", "") is c
    calc = kw.Calculation.from_blocks({}, {}, {})
    assert calc.rem["avas_aos"] is a and calc.rem["checkpoints"] is c
    # real values are new lists, never the shared default
    assert kw.coerce_value("checkpoints", " ") is not c
    assert a == [] and c == []


# --------------------------------------------------------------------------- coercion


def test_converter_table():
    assert list(kw._COERCE) == ["str", "int", "float", "bool", "str_list", "int_list"]
    assert kw._COERCE["bool"] is kw._b
    assert {k.dtype for k in kw._ALL} <= set(kw._COERCE)


@pytest.mark.parametrize(
    "key, value, expected",
    [
        ("method", "", "vesk"),
        ("n_act", "", 8),
        ("orbital_opt", "", True),
        ("basis", '"sto-3g"', "sto-3g"),
        ("basis", '  "" a b ""  ', " a b "),
        ("basis", "'sto-3g'", "'sto-3g'"),
        ("basis", '""', ""),
        ("basis", "   ", ""),
        ("basis", "STO-3G", "STO-3G"),
        ("basis", " \udcff ", "\udcff"),
        ("method", " vesk ", "vesk"),
        ("backend", '"cpu"', "cpu"),
        ("n_act", "8", 8),
        ("n_act", " +8 ", 8),
        ("n_act", "007", 7),
        ("n_act", "1_000", 1000),
        ("n_act", "0_1", 1),
        ("n_act", "\u0661", 1),
        ("n_act", "1\uff12", 12),
        ("charge", "-1", -1),
        ("pool_tol", "1e-5", 1e-5),
        ("pool_tol", " 0.2 ", 0.2),
        ("pool_tol", "-.5E+1", -5.0),
        ("pool_tol", "5.", 5.0),
        ("pool_tol", "1E-4", 1e-4),
        ("pool_tol", "1_000.5", 1000.5),
        ("pool_tol", "\u0661.5", 1.5),
        ("orbital_opt", "yes", True),
        ("orbital_opt", " ON ", True),
        ("orbital_opt", "t", True),
        ("orbital_opt", "1", True),
        ("orbital_opt", "TRUE", True),
        ("orbital_opt", "false", False),
        ("orbital_opt", "\tOff\n", False),
        ("orbital_opt", "no", False),
        ("orbital_opt", "0", False),
        ("orbital_opt", "F", False),
        ("checkpoints", "20,40,60", [20, 40, 60]),
        ("checkpoints", "20 40 60", [20, 40, 60]),
        ("checkpoints", "20, 40 ,60", [20, 40, 60]),
        ("checkpoints", "+20\t40", [20, 40]),
        ("checkpoints", "20, 40,,60", [20, 40, 60]),
        ("checkpoints", "1,", [1]),
        ("checkpoints", ", 1", [1]),
        ("checkpoints", "1_0 \u0661", [10, 1]),
        ("checkpoints", "   ", []),
        ("checkpoints", ",", []),
        ("avas_aos", '"N 2p", "C 2p"', ["N 2p", "C 2p"]),
        ("avas_aos", "a,,b", ["a", "b"]),
        ("avas_aos", '"a,b"', ["a", "b"]),
        ("avas_aos", 'x, "" ', ["x", ""]),
        ("avas_aos", "   ", []),
    ],
)
def test_coerce_reads(key, value, expected):
    got = kw.coerce_value(key, value)
    assert type(got) is type(expected) and got == expected


@pytest.mark.parametrize(
    "key, value, dtype",
    [
        ("n_act", "   ", "int"),
        ("n_act", "8.0", "int"),
        ("n_act", "0x10", "int"),
        ("n_act", "1e3", "int"),
        ("n_act", "1__0", "int"),
        ("n_act", "_1", "int"),
        ("n_act", "1_", "int"),
        ("n_act", "+-1", "int"),
        ("pool_tol", "1,5", "float"),
        ("pool_tol", "nan", "float"),
        ("pool_tol", " NaN ", "float"),
        ("pool_tol", "inf", "float"),
        ("pool_tol", "-Infinity", "float"),
        ("pool_tol", "1e999", "float"),
        ("pool_tol", "1_.5", "float"),
        ("pool_tol", "0x1p-3", "float"),
        ("pool_tol", "1e", "float"),
        ("pool_tol", ".", "float"),
        ("checkpoints", "20,4.5", "int_list"),
        ("checkpoints", "1__0", "int_list"),
        ("orbital_opt", "y", "bool"),
        ("orbital_opt", "enable", "bool"),
        ("orbital_opt", "   ", "bool"),
        ("orbital_opt", '"yes"', "bool"),
    ],
)
def test_coerce_cannot_read(key, value, dtype):
    with pytest.raises(ValueError) as info:
        kw.coerce_value(key, value)
    err = info.value
    assert str(err) == f"keyword '{key}': cannot read '{value}' as {dtype}"
    assert type(err.__cause__) is ValueError and err.__suppress_context__


@pytest.mark.parametrize(
    "key, value, coerced, allowed",
    [
        ("method", "VESK", "VESK", "('vesk', 'harvil', 'dalvene', 'pardine', 'sotran')"),
        ("reference", ' "ghf" ', "ghf", "('rhf', 'rohf', 'uhf')"),
        ("sotran_pool", '""', "", "('sd', 'd', 'gsd')"),
    ],
)
def test_coerce_not_allowed(key, value, coerced, allowed):
    with pytest.raises(ValueError) as info:
        kw.coerce_value(key, value)
    assert str(info.value) == f"keyword '{key}': '{coerced}' not allowed; choose from {allowed}"
    assert info.value.__cause__ is None


class _Str(str):
    pass


@pytest.mark.parametrize(
    "key, value, named",
    [(None, "x", "key"), (1, "x", "key"), (_Str("n_act"), "8", "key"),
     ("n_act", 8, "value"), ("n_act", None, "value"), ("n_act", _Str("8"), "value"), (None, None, "key")],
)
def test_coerce_wants_exact_strings(key, value, named):
    with pytest.raises(TypeError, match=rf"^{named} must be str, not "):
        kw.coerce_value(key, value)


def test_unknown_keyword_is_a_key_error_before_the_value():
    with pytest.raises(KeyError) as info:
        kw.coerce_value("METHOD", "not even an int")
    assert info.value.args == ("METHOD",)


def test_b_alone():
    assert kw._b(" Yes ") is True and kw._b("off") is False
    with pytest.raises(ValueError):
        kw._b("maybe")
    with pytest.raises(TypeError, match="^x must be str"):
        kw._b(_Str("yes"))


def test_only_value_and_type_errors_are_rewrapped(monkeypatch):
    def boom(x):
        raise RuntimeError("boom")

    def wrong(x):
        raise TypeError("bad")

    monkeypatch.setitem(kw._COERCE, "int", boom)
    with pytest.raises(RuntimeError, match="boom"):
        kw.coerce_value("n_act", "8")
    monkeypatch.setitem(kw._COERCE, "int", wrong)
    with pytest.raises(ValueError, match="cannot read '8' as int") as info:
        kw.coerce_value("n_act", "8")
    assert isinstance(info.value.__cause__, TypeError)
    monkeypatch.delitem(kw._COERCE, "int")
    with pytest.raises(KeyError) as missing:
        kw.coerce_value("n_act", "8")
    assert missing.value.args == ("int",)
    assert kw.coerce_value("n_act", "") == 8  # an empty text never reaches a converter


def test_errors_chain_as_a_python_raise_would(monkeypatch):
    # Raised while the caller handles another exception: the rewrapped error
    # keeps only its cause (`raise ... from`), a plain refusal takes the
    # handled exception as its context.
    def wrong(x):
        raise TypeError("bad")

    monkeypatch.setitem(kw._COERCE, "int", wrong)
    try:
        raise KeyError("handled")
    except KeyError as exc:
        handled = exc
        with pytest.raises(ValueError) as read:
            kw.coerce_value("n_act", "8")
        with pytest.raises(ValueError) as refused:
            kw.coerce_value("method", "VESK")
    cause = read.value.__cause__
    assert type(cause) is TypeError and read.value.__context__ is cause
    assert read.value.__suppress_context__ and cause.__traceback__ is not None
    assert refused.value.__context__ is handled and refused.value.__cause__ is None
    assert not refused.value.__suppress_context__


def _texts(seed=7, count=3000):
    # Every white-space character Python knows, plus quotes, commas and
    # characters that are easy to mistake for space.
    space = [c for c in map(chr, range(0x3001)) if c.isspace()]
    alphabet = space + ['"', '"', ",", ",", "'", "a", "Z", "7", "-", "\u200b", "\udcff", "\u00e9", "\U0001f600",
                        "_", ".", "e", "\u0661"]
    rng = random.Random(seed)
    return ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 9))) for _ in range(count)]


def _host(convert, text):
    """What Python's own ``convert`` makes of ``text``, or ValueError."""
    try:
        return convert(text)
    except ValueError:
        return ValueError


def test_converters_agree_with_python():
    def str_list(t):
        return [p.strip().strip('"') for p in t.split(",") if p.strip()]

    def int_list(t):
        return [int(p) for p in t.replace(",", " ").split()]

    def finite_float(t):
        value = float(t)
        if not math.isfinite(value):
            raise ValueError(t)
        return value

    for t in _texts():
        assert kw._COERCE["str"](t) == t.strip().strip('"'), ascii(t)
        assert kw._COERCE["str_list"](t) == str_list(t), ascii(t)
        for dtype, host in (("int", int), ("float", finite_float), ("int_list", int_list)):
            got = _host(kw._COERCE[dtype], t)
            assert got == _host(host, t) and type(got) is type(_host(host, t)), (dtype, ascii(t))


def test_bool_words_agree_with_a_plain_rule():
    words = {"1": True, "true": True, "yes": True, "on": True, "t": True,
             "0": False, "false": False, "no": False, "off": False, "f": False}
    rng = random.Random(3)
    for t in _texts() + [rng.choice(list(words)).upper().center(rng.randrange(1, 8)) for _ in range(200)]:
        expected = words.get(t.strip().lower())
        if expected is None:
            with pytest.raises(ValueError):
                kw._b(t)
        else:
            assert kw._b(t) is expected, ascii(t)


# --------------------------------------------------------------------------- calculation record


def test_calculation_class():
    C = kw.Calculation
    assert C.__bases__ == (object,)
    assert C.__doc__.startswith("A fully-specified, validated calculation.")
    assert [f.name for f in dataclasses.fields(C)] == ["molecule", "rem", "extra"]
    assert C.__annotations__ == {"molecule": "dict[str, Any]", "rem": "dict[str, Any]",
                                 "extra": "dict[str, dict[str, Any]]"}
    members = [n for n in vars(C) if n in ("from_blocks", "method", "backend")]
    assert members == ["from_blocks", "method", "backend"]
    assert isinstance(vars(C)["from_blocks"], classmethod)


def test_from_blocks_defaults_and_ownership():
    molecule, extra = {"atoms": "H 0 0 0; H 0 0 0.74"}, {"basis_block": {"H": "sto-3g"}}
    calc = kw.Calculation.from_blocks(molecule, {}, extra)
    assert list(calc.rem.items()) == [(k.name, k.default) for k in kw._ALL]
    assert all(calc.rem[k.name] is k.default for k in kw._ALL)
    assert (calc.method, calc.backend) == ("vesk", "openfermion")
    assert calc.molecule is molecule and calc.extra is extra
    molecule["late"] = 1
    assert calc.molecule["late"] == 1


def test_from_blocks_merges_user_values():
    value = [20, 40]
    rem = {"extra_key": "x", "checkpoints": value, "method": "harvil", "n_act": "8", "another": 2}
    before = dict(rem)
    calc = kw.Calculation.from_blocks({}, rem, {})
    names = [k.name for k in kw._ALL]
    assert list(calc.rem) == names + ["extra_key", "another"]
    assert calc.rem["checkpoints"] is value
    assert calc.rem["n_act"] == "8"  # not converted
    assert calc.method == "harvil"
    assert rem == before and list(rem) == list(before) and calc.rem is not rem


@pytest.mark.parametrize(
    "molecule, rem, charge, multiplicity",
    [
        ({"charge": -1, "multiplicity": 2}, {}, -1, 2),
        ({"charge": -1, "multiplicity": 2}, {"charge": 1}, 1, 2),
        ({"charge": -1, "multiplicity": 2}, {"charge": None, "multiplicity": ""}, None, ""),
        ({"charge": "1"}, {}, "1", 1),
        ({}, {}, 0, 1),
        ({"multiplicity": 3}, {"charge": 2}, 2, 3),
    ],
)
def test_from_blocks_charge_and_multiplicity(molecule, rem, charge, multiplicity):
    calc = kw.Calculation.from_blocks(molecule, rem, {})
    assert calc.rem["charge"] == charge and type(calc.rem["charge"]) is type(charge)
    assert calc.rem["multiplicity"] == multiplicity


class _Dict(dict):
    pass


@pytest.mark.parametrize("position", [0, 1, 2])
@pytest.mark.parametrize("bad", [None, _Dict(), [], collections.OrderedDict()])
def test_from_blocks_wants_exact_dicts(position, bad):
    args = [{}, {}, {}]
    args[position] = bad
    name = ["molecule", "rem", "extra"][position]
    with pytest.raises(TypeError, match=rf"^{name} must be dict, not {type(bad).__name__}$"):
        kw.Calculation.from_blocks(*args)


def test_from_blocks_call_forms():
    by_name = kw.Calculation.from_blocks(extra={}, rem={"basis": "x"}, molecule={})
    assert by_name == kw.Calculation.from_blocks({}, {"basis": "x"}, {})
    with pytest.raises(TypeError):
        kw.Calculation.from_blocks({}, {})
    with pytest.raises(TypeError):
        kw.Calculation.from_blocks({}, {}, {}, {})


def test_from_blocks_on_a_subclass_passes_fields_by_keyword():
    seen = {}

    class Sub(kw.Calculation):
        def __init__(self, **fields):
            seen.update(fields)
            super().__init__(**fields)

    calc = Sub.from_blocks({"charge": 1}, {}, {})
    assert type(calc) is Sub and set(seen) == {"molecule", "rem", "extra"}


def test_record_behaviour():
    a = kw.Calculation.from_blocks({}, {"basis": "x"}, {})
    assert a == kw.Calculation.from_blocks({}, {"basis": "x"}, {})
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(AttributeError):
        a.method = "harvil"
    a.rem = {"method": "sotran", "backend": None}
    assert (a.method, a.backend) == ("sotran", None)
    first, second = kw.Calculation({}, {}), kw.Calculation({}, {})
    assert first.extra == {} and first.extra is not second.extra
    with pytest.raises(KeyError) as info:
        first.method
    assert info.value.args == ("method",)
    with pytest.raises(TypeError):
        kw.Calculation({}, {"method": 5}).method
    with pytest.raises(TypeError):
        kw.Calculation({}, {"backend": b"cpu"}).backend


# --------------------------------------------------------------------------- generated reference


def test_keyword_reference_is_current():
    spec = importlib.util.spec_from_file_location("keyword_table", ROOT / "scripts" / "keyword_table.py")
    table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(table)
    text = table.render(kw.KEYWORDS)
    assert (ROOT / "docs" / "keywords.md").read_text(encoding="utf-8") == text
    declared, _, undeclared = text.partition("## Read without a declaration")
    for part, names in ((declared, list(kw.KEYWORDS)), (undeclared, list(kw._UNDECLARED))):
        rows = [line for line in part.splitlines() if line.startswith("| `")]
        assert [row.split("`")[1] for row in rows] == names
        assert all(line.count(" | ") == 5 for line in rows)
    assert len(kw.KEYWORDS) == 37
    # the option the README and the memory guard tell users to lower, with its range
    assert "| `dalvene_bch_order` | `int` | `6` | dalvene | -9223372036854775808 to 170 |" in text


def test_keywords_that_do_less_than_their_help_carry_a_note():
    # The help texts stay as declared; where this program does less with a
    # keyword, or something the help does not say, the manual must tell.
    notes = kw._NOTES
    assert set(notes) <= set(kw.KEYWORDS)
    for name in ("reference", "multiplicity", "output", "verbose", "theta_mode", "checkpoints",
                 "lcu_norm", "save_hamiltonian", "ccsd_n_comm", "ccsd_max_body",
                 "harvil_max_body", "dalvene_order"):
        assert notes.get(name), name
    assert "JSON document alone" in notes["output"]
    assert "rohf and uhf" in notes["reference"]
    for name in ("verbose", "theta_mode", "lcu_norm", "save_hamiltonian"):
        assert notes[name].startswith("Has no effect")
    assert notes["solve_fci"].startswith("Acts on dalvene alone")
    assert notes["ccsd_n_comm"].startswith("0 or fewer take no commutator: ")


def test_every_integer_keyword_has_a_range_the_native_code_holds():
    from tesvar.input.parser import INT_RANGES

    # one table: the parser and the manual read the registry's
    assert INT_RANGES == kw._INT_RANGES
    for name, switch in kw._RANGE_IF.items():
        assert name in INT_RANGES and kw.KEYWORDS[switch].dtype == "bool"
    ints = {name for name, k in kw.KEYWORDS.items() if k.dtype in ("int", "int_list")}
    assert ints <= set(INT_RANGES)
    assert set(INT_RANGES) - ints == set(kw._UNDECLARED) == {"dalvene_bch_order"}
    # dalvene's own fallback when the option is absent
    assert kw._UNDECLARED["dalvene_bch_order"][0] == 6
    for name, (lo, hi) in INT_RANGES.items():
        assert -2 ** 63 <= lo <= hi <= 2 ** 63 - 1, name
        default = kw.KEYWORDS[name].default if name in kw.KEYWORDS else kw._UNDECLARED[name][0]
        for value in default if isinstance(default, list) else [default]:
            assert lo <= value <= hi, name
    # a series of n commutators divides by n!, which a double holds up to 170!
    for name in ("harvil_n_comm", "ccsd_n_comm", "dalvene_bch_order"):
        assert INT_RANGES[name][1] == 170

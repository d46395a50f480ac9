"""Input parser: blocks, keyword conversion, and errors that name the line."""

import pytest

from tesvar.input.keywords import KEYWORDS, Calculation
from tesvar.input.parser import InputError, parse_input, read_input

H2_INPUT = """\
! hydrogen molecule
$molecule
0 1
H  0.0 0.0 0.0
H  0.0 0.0 0.74   # bond length
$end

$REM
method        harvil      ! comment after a value
checkpoints   20, 40,60
avas_aos      "H 1s", "H 2s"
orbital_opt   false
dalvene_bch_order 4
output        run#1.txt
$end

$notes
author  someone else
flag
$end
"""


def test_full_input():
    calc = parse_input(H2_INPUT)
    assert isinstance(calc, Calculation)
    assert calc.molecule == {"charge": 0, "multiplicity": 1,
                             "atoms": [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]}
    rem = calc.rem
    assert calc.method == "harvil" and calc.backend == "openfermion"
    assert rem["checkpoints"] == [20, 40, 60]
    assert rem["avas_aos"] == ["H 1s", "H 2s"]
    assert rem["orbital_opt"] is False
    assert rem["output"] == "run#1.txt"
    assert rem["dalvene_bch_order"] == 4
    assert list(rem)[:len(KEYWORDS)] == list(KEYWORDS)
    assert rem["n_act"] == KEYWORDS["n_act"].default
    assert calc.extra == {"notes": {"author": "someone else", "flag": ""}}


def test_molecule_charge_and_multiplicity_reach_rem_unless_rem_sets_them():
    mol = "$molecule\n-1 1\nF 0 0 0\n$end\n"
    assert parse_input(mol).rem["charge"] == -1
    assert parse_input(mol + "$rem\ncharge 0\n$end\n").rem["charge"] == 0


def test_minimal_input_takes_every_default():
    calc = parse_input("$molecule\n0 1\nHe 0 0 0\n$end")
    assert calc.rem == {k.name: k.default for k in KEYWORDS.values()}
    assert calc.extra == {}


@pytest.mark.parametrize("text, line, phrase", [
    ("$rem\nmethod vesk\n$end\n", 3, "no $molecule block"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\nbogus 1\n$end\n", 6, "unknown keyword 'bogus'"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\nn_act four\n$end\n", 6,
     "keyword 'n_act': cannot read 'four' as int"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\nmethod VESK\n$end\n", 6, "'VESK' not allowed"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\ndalvene_bch_order x\n$end\n", 6,
     "cannot read 'x' as int"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\nn_act 4\n\nn_act 5\n$end\n", 8, "set twice"),
    ("$molecule\n0\nH 0 0 0\n$end\n", 2, "charge multiplicity"),
    ("$molecule\n0 0\nH 0 0 0\n$end\n", 2, "multiplicity must be an integer of at least 1 "),
    ("$molecule\n0 1\nH 0 0\n$end\n", 3, "symbol x y z"),
    ("$molecule\n0 1\nH 0 0 zero\n$end\n", 3, "coordinates must be numbers"),
    ("$molecule\n0 1\nH 0 0 nan\n$end\n", 3, "finite"),
    ("$molecule\n0 1\n1 0 0 0\n$end\n", 3, "symbol x y z"),
    ("\n$molecule\n0 1\n$end\n", 2, "no atoms"),
    ("$molecule\n$end\n", 1, "empty"),
    ("$molecule\n0 1\nH 0 0 0\n", 1, "not closed by $end"),
    ("$molecule\n0 1\nH 0 0 0\n$rem\n$end\n", 4, "opened on line 1 is not closed"),
    ("method vesk\n", 1, "outside a $block"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$end\n", 5, "$end outside a block"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$molecule\n0 1\nH 0 0 0\n$end\n", 5, "second $molecule"),
    ("$molecule extra\n0 1\nH 0 0 0\n$end\n", 1, "unexpected text"),
    # $molecule keeps to ASCII digits without digit groups, though Python's int()
    # and float(), which read $rem, take both
    ("$molecule\n0_0 1\nH 0 0 0\n$end\n", 2, "charge multiplicity"),
    ("$molecule\n0 \u0661\nH 0 0 0\n$end\n", 2, "charge multiplicity"),
    ("$molecule\n0 1\nH 0 0 1_0\n$end\n", 3, "coordinates must be decimal numbers"),
    ("$molecule\n0 1\nH 1_0 0 0\n$end\n", 3, "coordinates must be decimal numbers"),
    ("$molecule\n0 1\nH 0 0 \u0661.5\n$end\n", 3, "coordinates must be decimal numbers"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\npool_tol 1,5\n$end\n", 6,
     "keyword 'pool_tol': cannot read '1,5' as float"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\ncheckpoints 20,4.5\n$end\n", 6,
     "keyword 'checkpoints': cannot read '20,4.5' as int_list"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\ncheckpoints -5, 0\n$end\n", 6,
     "checkpoints must be an integer of at least 1 and at most 9223372036854775807, not -5"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\ncheckpoints 5 0\n$end\n", 6,
     "checkpoints must be an integer of at least 1 and at most 9223372036854775807, not 0"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\ncheckpoints 5,,0_0\n$end\n", 6,
     "checkpoints must be an integer of at least 1 and at most 9223372036854775807, not 0"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\npool_tol -1_0\n$end\n", 6,
     "pool_tol must be a number of at least 0, not -1_0"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\noutput out/\n$end\n", 6,
     "output 'out/' ends in '/', so it names a folder, not a file"),
    # the value as read, quotes gone
    ('$molecule\n0 1\nH 0 0 0\n$end\n$rem\noutput "out/"\n$end\n', 6,
     "output 'out/' ends in '/', so it names a folder, not a file"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\ndalvene_order 3\n$end\n", 6,
     "dalvene_order must be 2, not 3"),
    ("$molecule\n0 1\nH 0 0 0\n$end\n$rem\nmethod dalvene\ndalvene_order 1\n$end\n", 7,
     "dalvene_order must be 2, not 1"),
], ids=["no-molecule", "unknown-key", "bad-int", "not-allowed", "undeclared-int", "duplicate",
        "header-one-field", "multiplicity-0", "short-atom", "bad-coordinate", "nan",
        "numeric-symbol", "no-atoms", "empty-molecule", "unclosed-eof", "unclosed-next",
        "stray-text", "stray-end", "two-molecules", "block-trailer", "charge-digit-group",
        "multiplicity-arabic-digit", "coordinate-digit-group", "first-coordinate-digit-group",
        "coordinate-arabic-digit",
        "float-comma", "list-float-item", "list-negative", "list-zero", "list-zero-digit-group",
        "threshold-digit-group", "output-folder", "output-folder-quoted", "dalvene-order-3", "dalvene-order-1"])
def test_errors_name_the_line(text, line, phrase):
    with pytest.raises(InputError) as info:
        parse_input(text)
    assert info.value.line == line
    assert str(info.value).startswith(f"line {line}: ")
    assert phrase in str(info.value)


# Each compares with a magnitude: below 0 it would act as 0 without a word (or,
# for dalvene's residual, skip the iteration). 0 itself means something for each:
# keep every amplitude, term or orbital, fold nothing, or iterate never/forever.
@pytest.mark.parametrize("key", ["avas_threshold", "pool_tol", "trunc_eps", "harvil_band_lo",
                                 "harvil_band_hi", "dalvene_residual_tol", "sotran_res_tol"])
def test_thresholds_below_zero_are_refused_and_zero_is_read(key):
    head = "$molecule\n0 1\nH 0 0 0\n$end\n$rem\nmethod vesk\n"
    for value in ("-1", "-0.5", "-1e-300"):
        with pytest.raises(InputError) as info:
            parse_input(f"{head}{key} {value}\n$end\n")
        assert str(info.value) == f"line 7: {key} must be a number of at least 0, not {value}"
    assert parse_input(f"{head}{key} 0\n$end\n").rem[key] == 0.0
    assert parse_input(f"{head}{key} -0\n$end\n").rem[key] == 0.0


def test_conversion_error_keeps_the_registry_message_as_cause():
    with pytest.raises(InputError) as info:
        parse_input("$molecule\n0 1\nH 0 0 0\n$end\n$rem\nn_act x\n$end\n")
    assert isinstance(info.value, ValueError)
    assert isinstance(info.value.__cause__, ValueError)


def test_read_input_names_the_file(tmp_path):
    path = tmp_path / "h2.in"
    path.write_text(H2_INPUT)
    assert read_input(path) == parse_input(H2_INPUT)
    bad = tmp_path / "bad.in"
    bad.write_text("$molecule\n0 1\nH 0 0 0\n$end\n$rem\nbogus 1\n$end\n")
    with pytest.raises(InputError, match=rf"^{bad}: line 6: unknown keyword 'bogus'"):
        read_input(bad)
    with pytest.raises(FileNotFoundError):
        read_input(tmp_path / "missing.in")


@pytest.mark.parametrize("line, value", [
    # Python's int() and float(): a digit group, any script's decimal digits
    ("n_act 0_1", 1),
    ("n_act \u0661", 1),
    ("dalvene_bch_order 1_0", 10),
    ("pool_tol 1_0", 10.0),
    ("checkpoints 1,,2", [1, 2]),
    # the ends of each integer range
    ("harvil_n_comm 170", 170),
    ("ccsd_n_comm 0", 0),
    ("sotran_max_iter 0", 0),
    ("sotran_max_iter 9223372036854775807", 2 ** 63 - 1),
    ("dalvene_bch_order 170", 170),
    ("verbose 0", 0),
    ("ccsd_max_body 2", 2),
    # accepted by the run before ranges were checked: refusing them now would break inputs
    ("verbose 5", 5),
    ("sotran_max_iter -1", -1),
    ("ccsd_n_comm -1", -1),
    ("oo_multistart 0\norbital_opt false", 0),
    ("oo_multistart -9223372036854775808\norbital_opt false", -2 ** 63),
    ("oo_multistart 1", 1),
])
def test_numbers_are_read(line, value):
    calc = parse_input(f"$molecule\n0 1\nH 0 0 0\n$end\n$rem\n{line}\n$end\n")
    got = calc.rem[line.split()[0]]
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("rem, line, value", [
    ("oo_multistart 0", 6, "0"),  # orbital_opt is on by default
    ("oo_multistart -5\norbital_opt true", 6, "-5"),
    ("orbital_opt yes\noo_multistart 0", 7, "0"),
    ("oo_multistart 2147483648\norbital_opt true", 6, "2147483648"),
])
def test_multistart_count_is_refused_where_orbitals_are_optimised(rem, line, value):
    # Refused when the input is read, not after the SCF; without orbital_opt
    # the count is not used.
    with pytest.raises(InputError) as info:
        parse_input(f"$molecule\n0 1\nH 0 0 0\n$end\n$rem\n{rem}\n$end\n")
    assert str(info.value) == (f"line {line}: oo_multistart must be an integer of at least 1 "
                               f"and at most 2147483647, not {value}")


def test_multistart_count_fits_64_bits_without_orbital_optimisation():
    with pytest.raises(InputError, match=r"^line 6: oo_multistart must be an integer of at "
                                         r"least -9223372036854775808 and at most "
                                         r"9223372036854775807, not 9223372036854775808$"):
        parse_input("$molecule\n0 1\nH 0 0 0\n$end\n$rem\noo_multistart 9223372036854775808\n"
                    "orbital_opt false\n$end\n")


@pytest.mark.parametrize("rem, charge_line, n_act_line", [("", 3, 9), ("charge 0\n", 9, 10)],
                         ids=["from-molecule", "from-rem"])
def test_located_parse_gives_the_line_of_each_entry(rem, charge_line, n_act_line):
    from tesvar.input.parser import parse_input_located

    text = f"! H2\n$molecule\n0 1\nH 0 0 0\n\nH 0 0 0.74\n$end\n$rem\n{rem}n_act 1\n$end\n"
    calc, where = parse_input_located(text)
    assert calc == parse_input(text)
    assert where[("atom", 1)] == 4 and where[("atom", 2)] == 6
    assert where["multiplicity"] == 3
    assert where["charge"] == charge_line
    assert where["n_act"] == n_act_line

"""The shipped example inputs, read and run the way a user runs them."""

import json
import re
from pathlib import Path

import pytest

from tesvar.input import parser
from tesvar import cli

from _oracles import TOL, h2_two_level, pyscf_fci
from _problems import H2
from tesvar.core.hamiltonian import build_problem

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# file -> (method, backend, n_core, n_act, n_vir)
WINDOWS = {
    "h2.in": ("vesk", "openfermion", 0, 1, 1),
    "lih.in": ("vesk", "openfermion", 1, 3, 2),
    "lih_cpu.in": ("vesk", "cpu", 1, 3, 2),
    "lih_harvil.in": ("harvil", "openfermion", 1, 3, 2),
    "h2o.in": ("vesk", "cpu", 2, 4, 1),
    "h2o_harvil.in": ("harvil", "cpu", 2, 4, 1),
    "h4_sotran.in": ("sotran", "openfermion", 0, 4, 0),
    "h2o_pardine.in": ("pardine", "cpu", 2, 4, 1),
    "lih_dalvene.in": ("dalvene", "cpu", 1, 3, 2),
    "ch2_triplet_harvil.in": ("harvil", "cpu", 1, 5, 1),
}


def test_every_example_is_listed():
    assert sorted(p.name for p in EXAMPLES.glob("*.in")) == sorted(WINDOWS)


@pytest.mark.parametrize("name", sorted(WINDOWS))
def test_example_reads_into_the_intended_window(name):
    calc = parser.read_input(str(EXAMPLES / name))
    method, backend, n_core, n_act, n_vir = WINDOWS[name]
    assert (calc.rem["method"], calc.rem["backend"]) == (method, backend)
    assert calc.rem["orbital_opt"] is False
    prob = build_problem(calc)
    assert (prob.n_core, prob.n_act, prob.n_vir) == (n_core, n_act, n_vir)
    # something lies outside the window, so there is something to fold
    # (sotran solves the whole molecule on the state vector)
    assert prob.n_core + prob.n_vir > 0 or method == "sotran"


def test_h2_example_runs_to_fci(capsys):
    assert cli.main([str(EXAMPLES / "h2.in")]) == 0
    out = capsys.readouterr().out
    assert "method=vesk" in out and "backend=openfermion" in out
    energy = float(re.search(r"downfolded energy\s*=\s*(-?\d+\.\d+)", out).group(1))
    assert energy == pytest.approx(h2_two_level().lowest, abs=1e-7)  # printed to 8 decimals
    assert h2_two_level().lowest == pytest.approx(pyscf_fci(H2), abs=TOL.pyscf)


def test_h2_example_writes_json(tmp_path):
    text = (EXAMPLES / "h2.in").read_text()
    target = tmp_path / "h2.json"
    text = text.replace("$rem\n", f"$rem\noutput {target}\nbackend cpu\n", 1)
    text = text.replace("backend openfermion\n", "")
    src = tmp_path / "h2_json.in"
    src.write_text(text)
    assert cli.main([str(src)]) == 0
    doc = json.loads(target.read_text())
    assert (doc["method"], doc["backend"]) == ("vesk", "cpu")
    assert doc["energy"] == pytest.approx(h2_two_level().lowest, abs=TOL.energy)
    # the trajectory is a mapping, which the document leaves out
    assert doc["observables"] == {"n_generators": 2, "pool_size": 1}

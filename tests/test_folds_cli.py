"""pardine and dalvene run from input files through the command line on both
operator backends."""

import re
from pathlib import Path

import pytest

from tesvar import cli

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
BACKENDS = ["openfermion", "cpu"]


def _energy(out):
    return float(re.search(r"downfolded energy\s*=\s*(-?\d+\.\d+)", out).group(1))


def _input(tmp_path, source, backend, **rem):
    text = (EXAMPLES / source).read_text()
    text = re.sub(r"\nbackend \w+\n", f"\nbackend {backend}\n", text)
    for key, value in rem.items():
        text = re.sub(rf"\n{key} .*\n", "\n", text)
        text = text.replace("$rem\n", f"$rem\n{key} {value}\n", 1)
    path = tmp_path / f"{backend}_{source}"
    path.write_text(text)
    return str(path)


@pytest.fixture(scope="module")
def h2_fci():
    from pyscf import fci, gto, scf

    mol = gto.M(atom="H 0 0 0; H 0 0 0.74", basis="sto-3g", verbose=0)
    mf = scf.RHF(mol)
    mf.verbose = 0
    mf.kernel()
    return fci.FCI(mf).kernel()[0]


def test_h2o_pardine_example_agrees_on_both_backends(tmp_path, capsys):
    energies = {}
    for backend in BACKENDS:
        assert cli.main([_input(tmp_path, "h2o_pardine.in", backend)]) == 0
        out = capsys.readouterr().out
        assert f"method=pardine  backend={backend}" in out and "hermitian             = False" in out
        energies[backend] = _energy(out)
    # below the reference, and the CPU kernel's 1e-8 cut does not show at 1e-8 Eh
    assert energies["cpu"] < -74.96302314 - 0.03
    assert energies["cpu"] == pytest.approx(energies["openfermion"], abs=1e-8)


@pytest.mark.parametrize("backend", BACKENDS)
def test_h2_dalvene_input_reaches_fci(tmp_path, capsys, h2_fci, backend):
    path = _input(tmp_path, "h2.in", backend, method="dalvene", pool_tol="0.0",
                  dalvene_residual_tol="1e-7")
    assert cli.main([path]) == 0
    out = capsys.readouterr().out
    assert f"method=dalvene  backend={backend}" in out
    assert "projective_iterations" in out
    assert _energy(out) == pytest.approx(h2_fci, abs=1e-7)

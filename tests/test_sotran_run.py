"""SOTRAN.run, its options and result, and the bridge to QForte, tested with a
stand-in `qforte` module (QForte and Psi4 are not installed here)."""

import math
import sys
import types
import warnings
from types import SimpleNamespace

import pytest

from tesvar import cli
from tesvar.input.keywords import Calculation
from tesvar.methods import sotran
from tesvar.methods.base import Method, Result

from _problems import h2, lih_sto3g

GEOMETRY = [("H", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.74))]
GEOMETRY_MSG = ("no QForte-compatible molecular geometry available; using the NumPy reference "
                "on the active Hamiltonian")


def options(**rem):
    base = {"method": "sotran"}
    base.update(rem)
    return Calculation.from_blocks({"charge": 0, "multiplicity": 1}, base, {}).rem


class Backend:
    name = "any-backend"

    def __getattr__(self, attr):  # no backend operation may be called
        raise AssertionError(f"backend.{attr} was used")


def fake_problem(extras=None, n_core=0, n_vir=0):
    return SimpleNamespace(n_core=n_core, n_vir=n_vir, e_ref=-1.0,
                           extras={"qforte_geometry": GEOMETRY, "qforte_basis": "6-31g",
                                   "qforte_charge": 0, "qforte_multiplicity": 1}
                           if extras is None else extras)


class Recorder:
    """A stand-in `qforte` module recording every call made to it."""

    def __init__(self, energy=-1.5, attrs=None, fail_in=None, chatty=True):
        self.calls = []
        rec = self

        def system_factory(**kw):
            rec.calls.append(("system_factory", kw))
            if fail_in == "system_factory":
                raise RuntimeError("psi4 failed")
            if chatty:
                print("psi4 banner")
            return "MOL"

        class UCCNPQE:
            def __init__(self, mol, *args, **kw):
                rec.calls.append(("UCCNPQE", (mol,) + args, kw))
                for k, v in (attrs or {}).items():
                    setattr(self, k, v)

            def run(self, **kw):
                rec.calls.append(("run", kw))
                if chatty:
                    print("UCC-PQE table")
                if fail_in == "run":
                    raise ValueError("no convergence")

            def get_gs_energy(self):
                return energy

        self.module = types.ModuleType("qforte")
        self.module.system_factory = system_factory
        self.module.UCCNPQE = UCCNPQE


@pytest.fixture
def qforte(monkeypatch):
    def install(**kw):
        rec = Recorder(**kw)
        monkeypatch.setitem(sys.modules, "qforte", rec.module)
        return rec
    return install


def _run(opts, prob, backend=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = sotran.SOTRAN(opts).run(prob, backend or Backend())
    return res, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


# --- the run on the built-in solver --------------------------------------------------

@pytest.mark.parametrize("hermitian", [True, False])
@pytest.mark.parametrize("pool", ["sd", "d", "gsd"])
def test_run_result_on_the_reference_solve(hermitian, pool):
    prob = h2()
    res, warns = _run(options(sotran_hermitian=hermitian, sotran_pool=pool), prob)
    assert isinstance(res, Result) and warns == []
    assert (res.method, res.backend, res.effective_hamiltonian) == ("sotran", "any-backend", None)
    assert res.reference_energy == prob.e_ref
    assert res.energy == pytest.approx(-1.1372838345, abs=1e-6)
    assert list(res.observables) == ["hermitian", "iterations", "residual", "pool", "engine"]
    obs = res.observables
    assert obs["hermitian"] is hermitian and obs["pool"] == pool
    assert obs["engine"] == "numpy_reference" and obs["residual"] < 1e-5
    assert type(obs["iterations"]) is int and obs["iterations"] >= 1


def test_class_shape():
    assert issubclass(sotran.SOTRAN, Method) and sotran.SOTRAN.name == "sotran"
    assert sotran.SOTRAN.__module__ == "tesvar.methods.sotran"


@pytest.mark.parametrize("raw, used", [(12.9, 12), ("12", 12), (12, 12), (True, 1)])
def test_max_iter_conversion(monkeypatch, raw, used):
    seen = {}

    def fake(problem, **kw):
        seen.update(kw)
        return (-1.0, 3, 0.0)

    monkeypatch.setattr(sotran, "_numpy_reference_sotran", fake)
    res, _ = _run(options(sotran_max_iter=1, sotran_res_tol="1e-3", sotran_pool=5) | {
        "sotran_max_iter": raw}, fake_problem(extras={}))
    assert seen == {"hermitian": True, "pool_kind": 5, "max_iter": used, "res_tol": 1e-3}
    assert type(seen["max_iter"]) is int and res.observables["pool"] == 5


@pytest.mark.parametrize("missing", ["sotran_hermitian", "sotran_pool", "sotran_max_iter",
                                     "sotran_res_tol"])
def test_missing_option_is_a_key_error(missing):
    opts = options()
    del opts[missing]
    with pytest.raises(KeyError, match=missing):
        sotran.SOTRAN(opts).run(h2(), Backend())


def test_bad_option_values():
    with pytest.raises(ValueError):
        sotran.SOTRAN(options() | {"sotran_max_iter": "many"}).run(h2(), Backend())
    with pytest.raises(TypeError):
        sotran.SOTRAN(options() | {"sotran_res_tol": None}).run(h2(), Backend())


def test_without_qforte_every_run_uses_the_reference_solve():
    assert sotran._try_qforte(fake_problem(), True, "sd", 10, 1e-5) is None


# --- the QForte bridge ------------------------------------------------------------

def test_bridge_calls_qforte_public_api(qforte, capfd):
    rec = qforte(energy=-1.137, attrs={"_res_vec_evals": 7})
    res, warns = _run(options(sotran_pool="gsd", sotran_max_iter=30, sotran_res_tol=1e-6),
                      fake_problem())
    assert warns == []
    assert rec.calls == [
        ("system_factory", {"build_type": "psi4", "mol_geometry": GEOMETRY, "basis": "6-31g",
                            "charge": 0, "multiplicity": 1}),
        ("UCCNPQE", ("MOL",), {}),
        ("run", {"pool_type": "GSD", "opt_thresh": 1e-6, "opt_maxiter": 30}),
    ]
    assert res.energy == -1.137 and res.reference_energy == -1.0
    assert res.observables == {"hermitian": True, "iterations": 7, "residual": 1e-6,
                               "pool": "gsd", "engine": "qforte"}
    out, err = capfd.readouterr()
    assert "banner" not in out and "table" not in out  # QForte's printing stays quiet
    print("still printing")
    assert capfd.readouterr().out == "still printing\n"


@pytest.mark.parametrize("attrs, iterations", [({}, 0), ({"_n_pqe_iter": 4.0}, 4),
                                               ({"_res_vec_evals": 9}, 9)])
def test_bridge_iteration_count(qforte, attrs, iterations):
    qforte(attrs=attrs)
    energy, it, residual = sotran._qforte_unitary_sotran(fake_problem(), "sd", 5, "1e-4")
    assert (energy, it, residual) == (-1.5, iterations, 1e-4)
    assert type(it) is int and type(energy) is float


def test_bridge_defaults_basis_charge_and_multiplicity(qforte):
    rec = qforte()
    sotran._qforte_unitary_sotran(fake_problem({"qforte_geometry": "geom"}), "x", 5, 1e-4)
    assert rec.calls[0][1] == {"build_type": "psi4", "mol_geometry": "geom", "basis": "sto-3g",
                               "charge": 0, "multiplicity": 1}
    assert rec.calls[2][1]["pool_type"] == "SD"


def test_built_problems_hand_qforte_their_charge(qforte):
    # A full-space cation: QForte rebuilds it with the same charge and basis.
    from _problems import problem

    heh = problem((("He", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.772))), "6-31g", charge=1)
    rec = qforte()
    res, warns = _run(options(), heh)
    assert warns == [] and res.observables["engine"] == "qforte"
    assert rec.calls[0][1] == {"build_type": "psi4",
                               "mol_geometry": [("He", (0.0, 0.0, 0.0)), ("H", (0.0, 0.0, 0.772))],
                               "basis": "6-31g", "charge": 1, "multiplicity": 1}
    # a frozen window is never offered, and carries no geometry
    assert lih_sto3g(n_core=1, n_act=4).extras["qforte_geometry"] is None


def test_similarity_form_imports_but_does_not_use_qforte(qforte, monkeypatch):
    rec = qforte()
    res, warns = _run(options(sotran_hermitian=False), h2())
    assert rec.calls == [] and warns == []
    assert res.observables["engine"] == "numpy_reference"


def test_frozen_orbitals_are_not_offered_to_qforte(qforte):
    rec = qforte()
    res, warns = _run(options(), lih_sto3g(n_core=1, n_act=4))
    assert rec.calls == [] and warns == []
    assert res.observables["engine"] == "numpy_reference"
    with pytest.raises(RuntimeError, match="frozen"):
        sotran._qforte_unitary_sotran(fake_problem(n_core=1), "sd", 5, 1e-4)


@pytest.mark.parametrize("extras", [{}, {"eps": None}, {"qforte_geometry": None}])
def test_missing_geometry_falls_back_with_its_message(qforte, extras):
    rec = qforte()
    prob = h2()
    prob = SimpleNamespace(**{**vars(prob), "extras": extras})
    res, warns = _run(options(), prob)
    assert rec.calls == []
    assert res.observables["engine"] == "numpy_reference"
    assert res.energy == pytest.approx(-1.1372838345, abs=1e-6)
    assert len(warns) == 1 and GEOMETRY_MSG in warns[0]
    with pytest.raises(RuntimeError, match="^" + GEOMETRY_MSG + "$"):
        sotran._qforte_unitary_sotran(prob, "sd", 5, 1e-4)


@pytest.mark.parametrize("fail_in, pool, phrase", [
    ("system_factory", "sd", "RuntimeError: psi4 failed"),
    ("run", "sd", "ValueError: no convergence"),
    (None, 3, "TypeError: pool_kind must be str, not int"),
])
def test_failures_inside_qforte_fall_back_with_a_warning(qforte, fail_in, pool, phrase):
    qforte(fail_in=fail_in)
    prob = SimpleNamespace(**{**vars(h2()), "extras": fake_problem().extras})
    res, warns = _run(options() | {"sotran_pool": pool}, prob)
    assert res.observables["engine"] == "numpy_reference" and res.observables["pool"] == pool
    assert res.energy == pytest.approx(-1.1372838345, abs=1e-6)
    assert len(warns) == 1 and phrase in warns[0] and "QForte" in warns[0]


def test_qforte_without_the_solver_names_is_a_failure(monkeypatch):
    monkeypatch.setitem(sys.modules, "qforte", types.ModuleType("qforte"))
    with pytest.raises(ImportError):
        sotran._qforte_unitary_sotran(fake_problem(), "sd", 5, 1e-4)
    with pytest.warns(RuntimeWarning, match="ImportError"):
        assert sotran._try_qforte(fake_problem(), True, "sd", 5, 1e-4) is None


def test_an_interrupt_inside_qforte_is_not_swallowed(qforte, monkeypatch):
    rec = qforte()

    def interrupted(**kw):
        raise KeyboardInterrupt

    rec.module.system_factory = interrupted
    with pytest.raises(KeyboardInterrupt):
        sotran._try_qforte(fake_problem(), True, "sd", 5, 1e-4)


def test_a_ctrl_c_as_qforte_finishes_is_passed_on_with_stdout_back(qforte, sigint_raises):
    import threading

    from _interrupt import native_wait, sigint_when

    rec = qforte()
    finished = []
    wait, go = native_wait()
    rec.module.UCCNPQE.get_gs_energy = lambda self: finished.append(True) or -1.5
    # Read by the bridge from native code after QForte's last Python line: a
    # real SIGINT arrives while it waits there, pending as the bridge ends.
    rec.module.UCCNPQE._n_pqe_iter = property(wait)

    def bridge():
        return sotran._qforte_unitary_sotran(fake_problem(), "sd", 5, 1e-4)

    main = threading.get_ident()

    def in_the_wait():
        frame = sys._current_frames().get(main)
        return bool(finished) and frame is not None and frame.f_code is bridge.__code__

    stdout = sys.stdout
    thread = sigint_when(in_the_wait, go)
    try:
        with pytest.raises(KeyboardInterrupt):
            bridge()
    finally:
        thread.join()
        restored = sys.stdout
        sys.stdout = stdout
    assert restored is stdout


@pytest.mark.parametrize("kind, name", [("sd", "SD"), ("d", "D"), ("gsd", "GSD"), ("SD", "SD"),
                                        ("", "SD"), ("other", "SD")])
def test_qforte_pool_names(kind, name):
    assert sotran._qforte_pool_name(kind) == name


@pytest.mark.parametrize("kind", [None, 1, b"sd", type("S", (str,), {})("sd")])
def test_qforte_pool_name_wants_a_plain_string(kind):
    with pytest.raises(TypeError):
        sotran._qforte_pool_name(kind)


# --- from an input file to the printed result ----------------------------------------

H4_INPUT = """\
$molecule
0 1
H 0 0 0
H 0 0 1.0
H 0 0 2.0
H 0 0 3.0
$end
$rem
method sotran
backend {backend}
basis sto-3g
active_space full
sotran_hermitian {hermitian}
sotran_pool {pool}
sotran_res_tol 1e-7
output {out}
$end
"""


@pytest.mark.parametrize("hermitian, pool, backend", [
    ("true", "sd", "openfermion"), ("true", "gsd", "cpu"), ("false", "d", "openfermion"),
])
def test_cli_runs_sotran_from_an_input_file(tmp_path, hermitian, pool, backend):
    import json

    out = tmp_path / "result.json"
    path = tmp_path / "h4.in"
    path.write_text(H4_INPUT.format(hermitian=hermitian, pool=pool, backend=backend, out=out))
    assert cli.main([str(path)]) == 0
    doc = json.loads(out.read_text())
    assert doc["method"] == "sotran" and doc["backend"] == backend
    assert doc["energy"] == pytest.approx(-2.16638745, abs=3e-4)  # PySCF FCI
    assert doc["observables"]["engine"] == "numpy_reference"
    assert doc["observables"]["pool"] == pool
    assert doc["observables"]["hermitian"] is (hermitian == "true")
    assert math.isfinite(doc["observables"]["residual"])


# --- module start-up -----------------------------------------------------------------

def _python(code):
    import subprocess

    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    return out.stdout + out.stderr


def test_import_loads_no_openfermion_projector_or_qforte():
    out = _python(
        "import sys\n"
        "import tesvar.methods.sotran as s\n"
        "print(sorted(m for m in ('openfermion', 'tesvar.downfold.projector', 'qforte', "
        "'scipy') if m in sys.modules))\n"
        "print(s.np is sys.modules['numpy'], s.itertools is sys.modules['itertools'])\n")
    assert out.splitlines()[-2:] == ["[]", "True True"], out


def test_second_interpreter_is_refused():
    out = _python(
        "import _xxsubinterpreters as interp\n"
        "import tesvar.methods.sotran\n"
        "i = interp.create()\n"
        "interp.run_string(i, '''\n"
        "try:\n"
        "    import tesvar.methods.sotran\n"
        "    print('loaded')\n"
        "except ImportError as e:\n"
        "    print('refused:', e)\n"
        "''')\n")
    assert "refused:" in out and "sub-interpreter" in out, out

"""Registry, driver and command line, with stub methods and backends."""

import json
import os
import signal
import subprocess
import sys
from types import SimpleNamespace

import pytest

import tesvar
from tesvar import cli, registry
from tesvar.backends.base import Backend
from tesvar.methods.base import Method, Result
from _interrupt import popen_interruptible

H2_INPUT = """\
$molecule
0 1
H 0 0 0
H 0 0 0.74
$end
$rem
{rem}
$end
"""


class StubMethod(Method):
    name = "vesk"

    def run(self, problem, backend):
        return Result(method=self.name, backend=backend.name, effective_hamiltonian={},
                      energy=problem.e_ref - 0.25, reference_energy=problem.e_ref,
                      observables={"n_orb": problem.n_orb})


class StubBackend(Backend):
    name = "openfermion"


class Unavailable(Backend):
    name = "gpu"

    def available(self):
        return False


class Broken(Backend):
    name = "cpu"

    def __init__(self):
        raise RuntimeError("no kernel")


@pytest.fixture
def stubs(monkeypatch):
    monkeypatch.setattr(registry, "method_class", lambda name: StubMethod)
    monkeypatch.setattr(registry, "backend_class", lambda name: StubBackend)


def _write(tmp_path, rem="active_space full"):
    path = tmp_path / "calc.in"
    path.write_text(H2_INPUT.format(rem=rem))
    return str(path)


# --- registry -------------------------------------------------------------------

# Every registered method and backend must import: an install that lost one
# fails here instead of being skipped.
def _registered():
    for kind, table in (("method", registry.METHODS), ("backend", registry.BACKENDS)):
        for name in table:
            yield pytest.param(kind, name, id=f"{kind}-{name}")


@pytest.mark.parametrize("kind, name", _registered())
def test_registered_classes_import_and_carry_their_name(kind, name):
    get = registry.method_class if kind == "method" else registry.backend_class
    cls = get(name)  # a registry error here is a module missing from the build
    assert cls.name == name
    base = Method if kind == "method" else Backend
    assert issubclass(cls, base)


@pytest.mark.parametrize("table, entry, name, phrase", [
    ("METHODS", None, "nosuch", "unknown method 'nosuch'; choose from vesk, harvil"),
    ("METHODS", None, None, "unknown method None"),
    ("METHODS", ("tesvar.methods.nosuch", "X"), "vesk",
     "method 'vesk' is not available in this build"),
    ("BACKENDS", ("tesvar.methods.base", "NoSuchClass"), "cpu",
     "backend 'cpu' is not available in this build (tesvar.methods.base has no NoSuchClass)"),
])
def test_registry_refuses_unknown_and_missing(monkeypatch, table, entry, name, phrase):
    if entry is not None:
        monkeypatch.setitem(getattr(registry, table), name, entry)
    get = registry.method_class if table == "METHODS" else registry.backend_class
    with pytest.raises(registry.RegistryError) as info:
        get(name)
    assert phrase in str(info.value)
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize("cls, phrase", [
    (Unavailable, "backend 'gpu' is not available on this machine"),
    (Broken, "backend 'gpu' cannot be started: no kernel"),
])
def test_make_backend_refuses_unusable(monkeypatch, cls, phrase):
    monkeypatch.setattr(registry, "backend_class", lambda name: cls)
    with pytest.raises(registry.RegistryError, match=phrase):
        registry.make_backend("gpu")


def test_make_method_hands_rem_as_options(stubs):
    calc = SimpleNamespace(method="vesk", rem={"method": "vesk"})
    assert registry.make_method(calc).options is calc.rem


# --- command line -------------------------------------------------------------------

def test_run_prints_summary(stubs, tmp_path, capsys):
    assert cli.main([_write(tmp_path)]) == 0
    out, err = capsys.readouterr()
    assert err == ""
    assert "=" * 64 in out and "vesk" in out
    assert "-1.36675931" in out  # RHF of H2 minus the stub's 0.25


def test_run_writes_json(stubs, tmp_path, capsys):
    target = tmp_path / "out.json"
    assert cli.main([_write(tmp_path, f"active_space full\noutput {target}")]) == 0
    doc = json.loads(target.read_text())
    assert doc["method"] == "vesk" and doc["backend"] == "openfermion"
    assert doc["energy"] == pytest.approx(doc["reference_energy"] - 0.25)
    assert doc["observables"] == {"n_orb": 2}


@pytest.mark.parametrize("rem, patch, phrase", [
    (None, None, "missing.in: No such file or directory"),
    ("bogus 1", None, "line 7: unknown keyword 'bogus'"),
    ("active_space full\nmultiplicity 3", None, "multiplicity 3 is not supported"),
    ("active_space manual\nn_act 1\nn_act_elec 4", None, "exceeds the 2 electrons"),
    ("active_space full", Unavailable, "not available on this machine"),
    ("active_space full", "no-module", "method 'vesk' is not available in this build"),
    ("active_space full\noutput /nonexistent-dir/out.txt", None,
     "folder '/nonexistent-dir' does not exist"),
    # refused as the input is read, not after the SCF
    ("active_space full\noo_multistart 0", None,
     "calc.in: line 8: oo_multistart must be an integer of at least 1 and at most 2147483647, "
     "not 0"),
], ids=["missing-file", "parse", "triplet", "window", "backend", "method", "unwritable",
        "multistart"])
def test_failures_exit_nonzero_with_one_line(stubs, monkeypatch, tmp_path, capsys,
                                             rem, patch, phrase):
    if patch is Unavailable:
        monkeypatch.setattr(registry, "backend_class", lambda name: Unavailable)
    elif patch == "no-module":
        monkeypatch.undo()
        monkeypatch.setitem(registry.METHODS, "vesk", ("tesvar.methods.nosuch", "VESK"))
    path = str(tmp_path / "missing.in") if rem is None else _write(tmp_path, rem)
    assert cli.main([path]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("tesvar: error: ") and err.count("\n") == 1
    assert phrase in err


def test_module_entry_point_exit_code(tmp_path):
    path = tmp_path / "bad.in"
    path.write_text("$molecule\n0 1\nH 0 0 0\n")
    # Run the very package this process imported (source tree or installed).
    root = os.path.dirname(os.path.dirname(os.path.abspath(tesvar.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root, env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-m", "tesvar", str(path)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == f"tesvar: error: {path}: line 1: $molecule block is not closed by $end\n"


def test_installed_command_runs_the_command_module(tmp_path):
    # The `tesvar` script must start where `python -m tesvar` does, so that
    # its start-up is covered by the same Ctrl-C handling.
    from importlib import metadata

    try:
        target = metadata.entry_points(group="console_scripts")["tesvar"]
    except KeyError:
        pytest.skip("tesvar is not installed (a source-tree run)")
    script = os.path.join(os.path.dirname(sys.executable), "tesvar")
    if not os.path.exists(script):
        pytest.skip("the tesvar script is not beside this interpreter")
    assert target.module == "tesvar.__main__"
    path = tmp_path / "bad.in"
    path.write_text("$molecule\n0 1\nH 0 0 0\n")
    proc = subprocess.run([script, str(path)], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == f"tesvar: error: {path}: line 1: $molecule block is not closed by $end\n"


# --- Ctrl-C -------------------------------------------------------------------------

def _env():
    root = os.path.dirname(os.path.dirname(os.path.abspath(tesvar.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([root, env.get("PYTHONPATH", "")])
    return env


def test_the_command_module_loads_nothing_before_its_interrupt_handling():
    # Ctrl-C while a module loads ahead of the watch would end in a traceback:
    # the command's module loads the watch (built-in modules only) and, once
    # it is up, the command line; no library, not even `signal`.
    code = ("import sys\nbefore = set(sys.modules)\nimport tesvar.__main__\n"
            "print(' '.join(sorted(set(sys.modules) - before)))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=_env(), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["tesvar", "tesvar.__main__", "tesvar.cli",
                                   "tesvar.interrupts"]


# The command as its script runs it, telling the test (on stdout) when the
# command's module has loaded; what comes before is the interpreter's.
_STARTED_COMMAND = """\
import os, sys
from tesvar.__main__ import entry
os.write(1, b"started\\n")
sys.argv[1:] = [sys.argv[1]]
entry()
"""

# Runs that cannot finish within any test's window: a residual loop that never
# converges (native kernel, PySCF and SciPy on the way), and vesk with 500
# generators on the reference backend (OpenFermion's imports on the way).
_ENDLESS = {
    "sotran-cpu": "method sotran\nbackend cpu\nsotran_res_tol 0\nsotran_max_iter 1000000000",
    "vesk-openfermion": "method vesk\nbackend openfermion\nn_generators 500",
}


@pytest.mark.parametrize("delay", [0.0, 0.002, 0.02, 0.1, 0.3, 0.6, 1.2])
@pytest.mark.parametrize("run", sorted(_ENDLESS))
def test_every_interrupt_stops_the_run_with_one_line(tmp_path, run, delay):
    # The delays fall on the imports of the driver, the input reader, the
    # extension modules, NumPy, SciPy, PySCF and OpenFermion, on the SCF and on
    # the calculation. Whatever the signal strikes, the run ends with the
    # shell's status for it and one line; as the run cannot finish, an exit 0,
    # a result or any other line is an interrupt lost or misreported.
    import time

    path = tmp_path / "endless.in"
    path.write_text("$molecule\n0 1\nLi 0 0 0\nH 0 0 1.595\n$end\n$rem\n"
                    f"{_ENDLESS[run]}\norbital_opt false\nactive_space manual\n"
                    "n_act 3\nn_act_elec 2\n$end\n")
    proc = popen_interruptible([sys.executable, "-c", _STARTED_COMMAND, str(path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env())
    try:
        assert proc.stdout.readline() == b"started\n"
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, err, out) == (130, b"tesvar: interrupted\n", b"")


def _interrupt_then(error):
    def run(path):
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt:
            raise error
    return run


@pytest.mark.parametrize("error", [RuntimeError("clean-up failed"), ImportError("no module"),
                                   OSError("stream closed")],
                         ids=["runtime", "import", "os"])
def test_interrupt_known_only_as_the_context_of_an_error_returns_130(monkeypatch, capsys,
                                                                      error):
    # An error raised while an interrupt was being handled, with no `from`:
    # the interrupt is only its implicit context, and still the user's wish.
    monkeypatch.setattr(cli.driver, "run_file", _interrupt_then(error))
    assert cli.main(["any.in"]) == 130
    assert capsys.readouterr().err == "tesvar: interrupted\n"


def test_error_whose_context_is_another_error_is_reported(monkeypatch, capsys):
    def run(path):
        try:
            raise ValueError("first")
        except ValueError:
            raise RuntimeError("second")
    monkeypatch.setattr(cli.driver, "run_file", run)
    assert cli.main(["any.in"]) == 1
    assert capsys.readouterr().err == "tesvar: error: second\n"


def test_entry_exits_130_on_an_interrupt_before_main_handles_it(monkeypatch, capsys,
                                                              process_watch):
    def main():
        raise KeyboardInterrupt

    def exit_now(code):
        raise SystemExit(code)
    monkeypatch.setattr(cli, "main", main)
    monkeypatch.setattr(os, "_exit", exit_now)
    with pytest.raises(SystemExit) as info:
        try:
            cli.entry()
        except KeyboardInterrupt:  # not to stop the test run itself
            pytest.fail("entry let the interrupt through")
    assert info.value.code == 130
    assert capsys.readouterr().err == "tesvar: interrupted\n"


@pytest.fixture
def process_watch():
    # entry() keeps its watch until the process ends; here the process is
    # the test run, which gets its own handling back afterwards.
    from tesvar import interrupts
    yield
    if interrupts._active is not None:
        interrupts._active.uninstall()
        interrupts._active = None


@pytest.fixture
def sigint_raises():
    # As in a run started from a terminal: a launcher that ignores SIGINT (nohup,
    # `cmd &` in a script) would leave these runs nothing to watch.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def _swallowed():
    # what a C extension or a library's broad except can do to a Ctrl-C
    try:
        signal.raise_signal(signal.SIGINT)
    except KeyboardInterrupt:
        pass


class _RaisingFinaliser:
    def __del__(self):
        signal.raise_signal(signal.SIGINT)  # reported as "Exception ignored"


def _in_a_finaliser(seen):
    import time

    try:
        _RaisingFinaliser()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:  # the interrupt, delivered again, strikes here
            pass
    except KeyboardInterrupt:
        seen.append("delivered again")
        raise


def _during_an_import(tmp_path, monkeypatch, seen):
    # A module whose loading is struck half way must still load whole.
    (tmp_path / "struck_module.py").write_text(
        "import signal\nsignal.raise_signal(signal.SIGINT)\nwhole = True\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "struck_module", raising=False)
    try:
        import struck_module  # noqa: F401
    finally:
        seen.append(getattr(sys.modules.get("struck_module"), "whole", False))


@pytest.mark.parametrize("strike, seen_after", [
    ("swallowed", []),
    ("finaliser", ["delivered again"]),
    ("import", [True]),
])
def test_an_interrupt_the_run_could_lose_still_stops_it(stubs, sigint_raises, monkeypatch,
                                                        tmp_path, capsys, strike, seen_after):
    import builtins
    import warnings

    seen = []
    finish = StubMethod.run

    def run(self, problem, backend):
        if strike == "swallowed":
            _swallowed()
        elif strike == "finaliser":
            _in_a_finaliser(seen)
        else:
            _during_an_import(tmp_path, monkeypatch, seen)
        warnings.warn("noise after the interrupt")
        return finish(self, problem, backend)

    monkeypatch.setattr(StubMethod, "run", run)
    handler, importer, hook = signal.getsignal(signal.SIGINT), builtins.__import__, \
        sys.unraisablehook
    assert cli.main([_write(tmp_path)]) == 130
    # no result, and the interruption is all the user reads
    assert capsys.readouterr() == ("", "tesvar: interrupted\n")
    assert seen == seen_after
    # an in-process caller gets its own handling back
    assert (signal.getsignal(signal.SIGINT), builtins.__import__, sys.unraisablehook) \
        == (handler, importer, hook)


def test_a_run_started_to_ignore_ctrl_c_keeps_ignoring_it(stubs, monkeypatch, tmp_path,
                                                          capsys):
    # nohup and `cmd &` in a script start the run with SIGINT ignored, so
    # that a Ctrl-C meant for the foreground leaves it running.
    finish = StubMethod.run

    def run(self, problem, backend):
        signal.raise_signal(signal.SIGINT)
        return finish(self, problem, backend)

    monkeypatch.setattr(StubMethod, "run", run)
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        assert cli.main([_write(tmp_path)]) == 0
        assert signal.getsignal(signal.SIGINT) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGINT, previous)
    out, err = capsys.readouterr()
    assert err == "" and "-1.36675931" in out


def test_an_interrupt_swallowed_while_a_write_fails_prints_nothing(stubs, sigint_raises,
                                                                   monkeypatch, tmp_path,
                                                                   capsys):
    # The write fails, so the result would go to standard output instead; the
    # interrupt that came first keeps it from being shown.
    from tesvar.output import writer

    def failing_write(result, rem):
        _swallowed()
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(writer, "write_result", failing_write)
    target = tmp_path / "out.txt"
    assert cli.main([_write(tmp_path, f"active_space full\noutput {target}")]) == 130
    assert capsys.readouterr() == ("", "tesvar: interrupted\n")

"""Registry, driver and command line, with stub methods and backends."""

import json
import os
import re
import signal
import stat
import subprocess
import sys
from types import SimpleNamespace

import pytest

import tesvar
from tesvar import cli, registry
from tesvar.backends.base import Backend
from tesvar.methods.base import Method, Result
from _interrupt import command_script, native_wait, popen_interruptible, sigint_when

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


@pytest.mark.parametrize("output, phrase", [
    ("x/", "ends in '/', so it names a folder, not a file"),
    ("x.json/", "ends in '/', so it names a folder, not a file"),
    ("x/.", "names a folder, not a file"),
    ("x/..", "names a folder, not a file"),
])
def test_library_run_refuses_an_output_that_names_a_folder_before_running(
        stubs, monkeypatch, tmp_path, output, phrase):
    # as the command refuses it on its input line; nothing is computed or made
    from tesvar import driver
    from tesvar.input.parser import read_input

    calc = read_input(_write(tmp_path))
    calc.rem["output"] = output
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(StubMethod, "run", lambda *args: pytest.fail("the run started"))
    with pytest.raises(driver.OutputError, match=re.escape(phrase)):
        driver.run_calculation(calc)
    assert os.listdir(tmp_path) == ["calc.in"]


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
    proc = popen_interruptible([sys.executable, command_script(tmp_path), str(path)],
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
    # ended by SIGINT itself, as a shell expects of a program that stopped for it
    assert (proc.returncode, err, out) == (-signal.SIGINT, b"tesvar: interrupted\n", b"")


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
    monkeypatch.setattr(cli, "_end_process", exit_now)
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


def _no_interrupt_arrives():
    # what a caller does next: any interrupt still on its way strikes here
    import time

    try:
        for _ in range(50):
            time.sleep(0.005)
    except KeyboardInterrupt:
        pytest.fail("an interrupt reached the caller after main returned")


@pytest.mark.parametrize("strike, seen_after", [
    ("swallowed", []),
    # a library confused by the interrupt it swallowed fails in its own words
    ("swallowed, then an error", []),
    ("finaliser", ["delivered again"]),
    # swallowed as the run ends: delivered again only while the run lasts
    ("finaliser at the end", []),
    ("import", [True]),
])
def test_an_interrupt_the_run_could_lose_still_stops_it(stubs, sigint_raises, monkeypatch,
                                                        tmp_path, capsys, strike, seen_after):
    import builtins
    import warnings

    seen = []
    finish = StubMethod.run

    def run(self, problem, backend):
        if strike.startswith("swallowed"):
            _swallowed()
            if strike.endswith("error"):
                raise ValueError("the integrals are not symmetric")
        elif strike == "finaliser":
            _in_a_finaliser(seen)
        elif strike == "finaliser at the end":
            _RaisingFinaliser()
        else:
            _during_an_import(tmp_path, monkeypatch, seen)
        warnings.warn("noise after the interrupt")
        return finish(self, problem, backend)

    monkeypatch.setattr(StubMethod, "run", run)
    handler, importer, hook = signal.getsignal(signal.SIGINT), builtins.__import__, \
        sys.unraisablehook
    assert cli.main([_write(tmp_path)]) == 130
    _no_interrupt_arrives()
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


def test_a_second_interrupt_while_the_line_is_written_is_only_remembered(stubs, sigint_raises,
                                                                         monkeypatch, tmp_path):
    import io

    class Stderr(io.StringIO):
        def write(self, text):
            signal.raise_signal(signal.SIGINT)  # Ctrl-C pressed again
            return super().write(text)

    def run(self, problem, backend):
        signal.raise_signal(signal.SIGINT)

    monkeypatch.setattr(StubMethod, "run", run)
    monkeypatch.setattr(sys, "stderr", Stderr())
    try:
        assert cli.main([_write(tmp_path)]) == 130
    except KeyboardInterrupt:  # not to stop the test run itself
        pytest.fail("the second interrupt escaped main")
    assert sys.stderr.getvalue() == "tesvar: interrupted\n"


# --- the commit point: a result is either delivered whole or not at all ------------

def _scratch_files(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


def _close_descriptors_of(path):
    # the writer's descriptors that a stand-in for os.close left open
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith(str(path)):
                os.close(int(fd))
        except OSError:
            pass


@pytest.mark.parametrize("strikes, status, kept", [
    # while the new file is synced: the run stops and the previous file stays
    ("fsync", 130, "previous"),
    # once the new file has replaced it: the run is done
    ("close", 0, "new"),
])
def test_ctrl_c_during_the_write_either_stops_the_run_or_finds_it_done(
        stubs, sigint_raises, monkeypatch, tmp_path, capsys, strikes, status, kept):
    from tesvar.output import writer

    target = tmp_path / "r.txt"
    calc = _write(tmp_path, f"active_space full\noutput {target}")
    assert cli.main([calc]) == 0
    new = target.read_bytes()
    capsys.readouterr()
    if strikes == "fsync":
        def ready():  # the new file is written whole, not yet in place
            return any(os.path.getsize(tmp_path / name) == len(new)
                       for name in _scratch_files(tmp_path))
    else:
        def ready():  # the new file is in place
            return target.read_bytes() == new
    write_result = writer.write_result

    def run_with(stand_in):
        # the writer's calls of os.<strikes>, and only those, go to the stand-in
        def write(result, rem):
            real = getattr(os, strikes)
            setattr(os, strikes, stand_in(real))
            try:
                return write_result(result, rem)
            finally:
                setattr(os, strikes, real)

        monkeypatch.setattr(writer, "write_result", write)
        try:
            return cli.main([calc])
        finally:
            monkeypatch.setattr(writer, "write_result", write_result)

    # Which of the writer's calls of os.<strikes> comes at that moment (the
    # writer closes other descriptors before the replace).
    moments = []

    def noting(real):
        def call(*args):
            moments.append(ready())
            return real(*args)
        return call

    target.write_bytes(b"previous result\n")
    assert run_with(noting) == 0
    # That call now waits in native code while a real SIGINT arrives. (The
    # previous file back first: the moment must not have come already.)
    wait, go = native_wait(passes=moments.index(True))
    target.write_bytes(b"previous result\n")
    thread = sigint_when(ready, go)
    try:
        code = run_with(lambda real: wait)
    finally:
        thread.join()
        _close_descriptors_of(target)
    _no_interrupt_arrives()
    assert code == status
    assert target.read_bytes() == (new if kept == "new" else b"previous result\n")
    assert _scratch_files(tmp_path) == []
    assert capsys.readouterr() == ("", "tesvar: interrupted\n" if status else "")


def _syscall_of(task):
    # The number of the system call a thread waits in, as the kernel shows it
    # ("running" while it runs): a thread of this process by its id, or
    # another process's main thread as "<pid>".
    where = task if isinstance(task, str) else f"self/task/{task}"
    try:
        with open(f"/proc/{where}/syscall") as shown:
            return shown.read().split()[0]
    except (OSError, IndexError):
        return None


def _call_number_of(block, release=lambda: None):
    # What a thread shows while it waits inside `block()`, on this machine;
    # `release` ends the wait.
    import threading

    thread = threading.Thread(target=block)
    thread.start()
    try:
        for _ in range(2000):
            seen = _syscall_of(thread.native_id)
            if seen not in (None, "running"):
                return seen
            if not thread.is_alive():
                break
            thread.join(0.005)
        return None
    finally:
        release()
        thread.join()


def _write_call_number():
    # write() on a full pipe
    import fcntl

    read_end, write_end = os.pipe()
    os.write(write_end, b"x" * fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ))

    def write():
        try:
            os.write(write_end, b"x")
        except BrokenPipeError:
            pass  # the probe's end: its reader has gone

    try:
        return _call_number_of(write, lambda: os.close(read_end))
    finally:
        os.close(write_end)


def _sleep_call_number():
    # time.sleep
    import time

    return _call_number_of(lambda: time.sleep(0.5))


@pytest.mark.parametrize("fails, status", [
    # the file is still being written: the interrupt is what the user reads
    ("fsync", 130),
    # the run is done before the replace: its failure is reported, the result shown
    ("replace", 1),
])
def test_ctrl_c_then_a_failed_write_reports_what_came_before_the_commit_point(
        stubs, sigint_raises, monkeypatch, tmp_path, capsys, fails, status):
    import errno
    import fcntl
    import threading

    assert cli.main([_write(tmp_path)]) == 0
    summary = capsys.readouterr().out
    target = tmp_path / "r.txt"
    target.write_bytes(b"previous result\n")
    calc = _write(tmp_path, f"active_space full\noutput {target}")
    code = errno.EPIPE if fails == "fsync" else errno.EXDEV
    thread = None
    if fails == "fsync":
        # A real failure of the call, with a real SIGINT arriving while it
        # waits: it writes to a full pipe whose reader then goes away (EPIPE),
        # so the failure is raised before any handler runs.
        read_end, write_end = os.pipe()
        room = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
        os.write(write_end, b"x" * room)
        waiting, failed = [], []

        def struck(fd):
            waiting.append(fd)
            try:
                os.write(write_end, b"x")
            except OSError as exc:
                failed.append(exc.errno)  # the interrupt strikes from here on
                raise

        def gone():
            os.close(read_end)

        write_call = _write_call_number()
        if write_call is None:
            pytest.skip("this kernel does not show the system call a thread waits in")
        main = threading.main_thread().native_id
        thread = sigint_when(lambda: bool(waiting) and _syscall_of(main) == write_call, gone)
    else:
        def struck(*args):
            signal.raise_signal(signal.SIGINT)  # only remembered past the commit point
            raise OSError(code, os.strerror(code))

    monkeypatch.setattr(os, fails, struck)
    try:
        assert cli.main([calc]) == status
    finally:
        monkeypatch.undo()
        if thread is not None:
            thread.join()
            os.close(write_end)
    _no_interrupt_arrives()
    out, err = capsys.readouterr()
    if status == 130:
        assert failed == [errno.EPIPE]
        assert (out, err) == ("", "tesvar: interrupted\n")
    else:
        assert out == summary
        assert err.startswith("tesvar: error: cannot write output ") and err.endswith(
            f"({os.strerror(code)}); the summary was printed to standard output instead\n")
    assert target.read_bytes() == b"previous result\n"
    assert _scratch_files(tmp_path) == []


def test_ctrl_c_once_the_summary_is_out_finds_the_run_done(stubs, sigint_raises, monkeypatch,
                                                          tmp_path, capsys):
    import fcntl
    import io

    calc = _write(tmp_path)
    assert cli.main([calc]) == 0
    summary = capsys.readouterr().out.encode()
    # Standard output is a pipe with room for the summary but not its line
    # feed: the print waits in its second write, the summary already out.
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    room = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
    filler = b"x" * (room - len(summary) + 1)
    os.write(write_end, filler)
    stream = io.TextIOWrapper(io.FileIO(write_end, "w"), encoding="utf-8", write_through=True)
    received = bytearray()

    def full():
        import array
        import termios

        count = array.array("i", [0])
        fcntl.ioctl(read_end, termios.FIONREAD, count)
        return count[0] == room

    def drain():
        while len(received) < len(filler) + len(summary):
            received.extend(os.read(read_end, 65536))

    monkeypatch.setattr(sys, "stdout", stream)
    thread = sigint_when(full, drain)
    try:
        code = cli.main([calc])
    finally:
        monkeypatch.undo()
        thread.join()
        stream.close()
        os.close(read_end)
    _no_interrupt_arrives()
    assert (code, bytes(received)) == (0, filler + summary)
    assert capsys.readouterr() == ("", "")


# --- callers of main other than the command ------------------------------------------

@pytest.mark.parametrize("main_run", [
    "none",
    # the process ignores Ctrl-C (nohup): the worker's run still takes no part
    "none, SIGINT ignored",
    # the worker's run ends (its result delivered) before the main run's Ctrl-C
    "interrupted after the worker's run",
    # the worker's run starts once the main run was interrupted
    "interrupted before the worker's run",
])
def test_main_from_a_worker_thread_leaves_the_process_as_it_was(stubs, sigint_raises,
                                                                monkeypatch, tmp_path, capsys,
                                                                main_run):
    # SIGINT raises here whatever the launcher ignores, so that a worker's run
    # that changed the process's handling would show it.
    import builtins
    import threading
    import warnings

    from tesvar import interrupts

    outcome = []
    # what the worker's run sees of the watch: its install() refused, and no
    # watch in place but the main run's
    seen = []
    finish = StubMethod.run

    def run(self, problem, backend):
        if threading.current_thread() is threading.main_thread():
            if main_run.endswith("after the worker's run"):
                worker_run()
                signal.raise_signal(signal.SIGINT)  # stops the run here
            else:
                _swallowed()
                worker_run()
        else:
            try:
                interrupts.install()
                seen.append("installed")
            except ValueError:
                seen.append("refused")
            active = interrupts._active
            seen.append(active is None or active._main == threading.main_thread().ident)
            # shown, whatever became of the main run
            warnings.warn("from the worker's run")
        return finish(self, problem, backend)

    def worker_run():
        worker = threading.Thread(target=lambda: outcome.append(cli.main([_write(tmp_path)])))
        worker.start()
        worker.join()

    monkeypatch.setattr(StubMethod, "run", run)
    if main_run.endswith("SIGINT ignored"):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    before = (signal.getsignal(signal.SIGINT), builtins.__import__, sys.unraisablehook,
              interrupts._active, warnings.showwarning, warnings.filters)
    if main_run.startswith("none"):
        worker_run()
    else:
        assert cli.main([_write(tmp_path)]) == 130
        _no_interrupt_arrives()
    assert outcome == [0]
    assert seen == ["refused", True]
    out, err = capsys.readouterr()
    assert out.count("-1.36675931") == 1
    assert err == "tesvar: warning: from the worker's run\n" + (
        "" if main_run.startswith("none") else "tesvar: interrupted\n")
    assert (signal.getsignal(signal.SIGINT), builtins.__import__, sys.unraisablehook,
            interrupts._active, warnings.showwarning, warnings.filters) == before


@pytest.mark.parametrize("last_to_end", ["first to start", "second to start"])
def test_two_runs_at_once_leave_the_hosts_warning_display(stubs, monkeypatch, tmp_path, capsys,
                                                          last_to_end):
    # Real threads whose runs overlap, ending in either order; while both are
    # in progress the host warns from its own thread.
    import threading
    import warnings

    shown_by_host = []

    def host_display(message, *rest, **kwargs):
        shown_by_host.append(str(message))

    monkeypatch.setattr(warnings, "showwarning", host_display)
    warnings.simplefilter("always")
    filters = warnings.filters
    inside = {name: threading.Event() for name in ("first", "second")}
    ended = {name: threading.Event() for name in ("first", "second")}
    host_warned = threading.Event()
    last = "second" if last_to_end == "second to start" else "first"
    finish = StubMethod.run
    names = {}

    def run(self, problem, backend):
        name = names[threading.get_ident()]
        warnings.warn(f"from the {name} run")
        inside[name].set()
        host_warned.wait(60)
        if name == last:
            ended["first" if name == "second" else "second"].wait(60)
        return finish(self, problem, backend)

    monkeypatch.setattr(StubMethod, "run", run)
    outcome = {}

    def start(name):
        def target():
            names[threading.get_ident()] = name
            try:
                outcome[name] = cli.main([_write(tmp_path)])
            finally:
                ended[name].set()
        thread = threading.Thread(target=target)
        thread.start()
        return thread

    first = start("first")
    assert inside["first"].wait(60)
    second = start("second")
    assert inside["second"].wait(60)
    warnings.warn("from the host")
    host_warned.set()
    first.join(60)
    second.join(60)
    assert outcome == {"first": 0, "second": 0}
    assert warnings.showwarning is host_display and warnings.filters is filters
    assert shown_by_host == ["from the host"]
    err = capsys.readouterr().err.splitlines()
    assert sorted(err) == ["tesvar: warning: from the first run",
                           "tesvar: warning: from the second run"]
    warnings.warn("after the runs")
    assert shown_by_host == ["from the host", "after the runs"]


# A program that runs tesvar in a worker thread and then ends in its own way,
# below. The runs it waits for have reached their method's run (native code,
# for the methods used here); `ready` on standard output tells the test that
# the program can be interrupted. OpenFermion is loaded first, so that the
# runs load nothing while the program ends: CPython 3.11 forgets an unhandled
# KeyboardInterrupt (and exits with 1, not by SIGINT) once any thread
# evaluates a string, as loading a module with a named tuple does.
_PROGRAM = """\
import linecache, os, sys, threading, time
import openfermion
from tesvar import cli, driver

def at_line(thread, code, text):
    # the thread's frame of `code` stands at the line holding `text`
    frame = sys._current_frames().get(thread.ident)
    while frame is not None and frame.f_code is not code:
        frame = frame.f_back
    return frame is not None and text in linecache.getline(code.co_filename, frame.f_lineno)

def in_method(thread):
    # inside its run's method, or gone (a run that failed shows in the test)
    return not thread.is_alive() or at_line(thread, driver.run_calculation.__code__,
                                            "method.run(")

def joining(thread):
    return at_line(thread, threading.Thread._wait_for_tstate_lock.__code__, "lock.acquire(")

def await_all(*conditions):
    while not all(condition() for condition in conditions):
        time.sleep(0.01)

def tell_ready_once(*conditions):
    def tell():
        await_all(*conditions)
        os.write(1, b"ready\\n")
    threading.Thread(target=tell, daemon=True).start()

main = threading.main_thread()
worker = threading.Thread(target=cli.main, args=([sys.argv[1]],), daemon={daemon})
worker.start()
{end}
"""

_ENDS = {
    "returns": "await_all(lambda: in_method(worker))",
    "exits 3": "await_all(lambda: in_method(worker))\nsys.exit(3)",
    # once the worker's result waits for a reader of its FIFO
    "returns while the result waits":
        "await_all(lambda: at_line(worker, driver.run_calculation.__code__, 'write_result('))",
    # Ctrl-C breaks off the join: the interpreter then counts the worker as
    # ended and does not wait for it.
    "joins": "tell_ready_once(lambda: in_method(worker), lambda: joining(main))\nworker.join()",
    # a run of its own in the main thread, which Ctrl-C stops
    "runs too": "tell_ready_once(lambda: in_method(worker), lambda: in_method(main))\n"
                "sys.exit(cli.main([sys.argv[1]]))",
}


@pytest.mark.parametrize("daemon, end, run, ctrl_c, status, err", [
    # The worker's run is stopped and writes nothing; the process ends as the
    # program does, not aborted by the run it left behind.
    (True, "returns", "endless", False, 0, ""),
    (True, "exits 3", "endless", False, 3, ""),
    (True, "returns while the result waits", "finite, to a FIFO", False, 0, ""),
    (False, "joins", "endless", True, -signal.SIGINT, "KeyboardInterrupt\n"),
    (True, "runs too", "endless", True, 130, "tesvar: interrupted\n"),
    # a worker that the program joins, or the interpreter waits for, finishes
    # its run untouched
    (False, "joins", "finite", False, 0, ""),
    (False, "returns", "finite", False, 0, ""),
])
def test_a_run_in_a_worker_thread_when_its_program_ends(tmp_path, daemon, end, run, ctrl_c,
                                                       status, err):
    target = tmp_path / "result.txt"
    if run.endswith("FIFO"):
        target = tmp_path / "result.fifo"
        os.mkfifo(target)
    else:
        target.write_text("previous\n")
    if run == "endless":
        # Its native code calls OpenFermion's Python code all along, so the
        # other thread gets the interpreter too; with every double as its pool
        # it leaves PySCF (whose thread pool refuses work once the program's
        # main thread has ended) before its method starts.
        rem = (f"{_ENDLESS['vesk-openfermion']}\ngenerator_pool all_doubles\n"
               "orbital_opt false\nactive_space manual\nn_act 3\nn_act_elec 2")
        path = tmp_path / "endless.in"
        path.write_text("$molecule\n0 1\nLi 0 0 0\nH 0 0 1.595\n$end\n$rem\n"
                        f"{rem}\noutput {target}\n$end\n")
    else:
        # about a second in its method, which leaves PySCF alone as above
        path = tmp_path / "finite.in"
        path.write_text("$molecule\n0 1\nLi 0 0 0\nH 0 0 1.595\n$end\n$rem\nmethod vesk\n"
                        "backend cpu\ngenerator_pool all_doubles\nn_generators 5\n"
                        "orbital_opt false\nactive_space manual\nn_act 3\nn_act_elec 2\n"
                        f"output {target}\n$end\n")
    program = tmp_path / "program.py"
    program.write_text(_PROGRAM.format(daemon=daemon, end=_ENDS[end]))
    proc = popen_interruptible([sys.executable, str(program), str(path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env())
    try:
        if ctrl_c:
            assert proc.stdout.readline() == b"ready\n"
            proc.send_signal(signal.SIGINT)
        out, err_seen = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    text = err_seen.decode()
    assert proc.returncode == status, text
    assert b"terminate called" not in err_seen
    # `err` last, after nothing but the traceback of the program's own end
    assert text.endswith(err), text
    rest = text[:len(text) - len(err)]
    assert rest == "" or rest.startswith("Traceback (most recent call last):\n"), text
    if run.endswith("FIFO"):
        assert stat.S_ISFIFO(os.stat(target).st_mode)
        return
    result = target.read_text()
    if run == "endless":
        assert result == "previous\n"
    else:
        assert "downfolded energy" in result


def test_importing_the_command_module_changes_nothing():
    # as documentation tools and package walkers do
    code = ("import builtins, signal, sys, time\n"
            "before = (signal.getsignal(signal.SIGINT), builtins.__import__, sys.unraisablehook)\n"
            "import tesvar.__main__\n"
            "after = (signal.getsignal(signal.SIGINT), builtins.__import__, sys.unraisablehook)\n"
            "assert after == before, (before, after)\n"
            "try:\n"
            "    signal.raise_signal(signal.SIGINT)\n"
            "    time.sleep(30)\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted')\n")
    proc = popen_interruptible([sys.executable, "-c", code], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=_env())
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out, err) == (0, b"interrupted\n", b"")


# --- the command's process as a shell sees it -----------------------------------------

def test_ctrl_c_between_the_import_and_entry_is_held_for_entry(tmp_path):
    # the command's start-up is covered from its module's first line on
    script = command_script(tmp_path, before_entry="import signal\n"
                            "signal.raise_signal(signal.SIGINT)\nsum(range(1000))")
    proc = popen_interruptible([sys.executable, script, str(tmp_path / "any.in")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env())
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out, err) == (-signal.SIGINT, b"started\n",
                                           b"tesvar: interrupted\n")


@pytest.mark.parametrize("delay", [0.0, 0.5])
def test_ctrl_c_stops_a_shell_loop_of_runs(tmp_path, delay):
    # Ctrl-C goes to the whole foreground group: the shell and the run. A
    # shell goes on with its loop unless the run died of the signal.
    import time

    path = tmp_path / "endless.in"
    path.write_text("$molecule\n0 1\nLi 0 0 0\nH 0 0 1.595\n$end\n$rem\n"
                    f"{_ENDLESS['sotran-cpu']}\norbital_opt false\nactive_space manual\n"
                    "n_act 3\nn_act_elec 2\n$end\n")
    loop = ('for f in 1 2 3; do "$0" "$1" "$2"; echo "after run $f: $?"; done; '
            'echo "loop finished"')
    proc = popen_interruptible(["bash", "-c", loop, sys.executable, command_script(tmp_path),
                                str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=_env(), start_new_session=True)
    try:
        assert proc.stdout.readline() == b"started\n"
        time.sleep(delay)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert (proc.returncode, out, err) == (-signal.SIGINT, b"", b"tesvar: interrupted\n")


def _env_buffering(unbuffered):
    # the state a test is about, whatever the launcher's environment holds
    env = _env()
    env.pop("PYTHONUNBUFFERED", None)
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    return env


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("stderr_is", [
    # `tesvar x.in 2>&1 | tee run.log`: Ctrl-C reaches tee too, which exits first
    "a pipe whose reader is gone",
    # `tesvar x.in 2>&- > result.txt`: the line must not land in the result
    "closed",
])
def test_ctrl_c_ends_the_run_by_sigint_whatever_became_of_standard_error(tmp_path, stderr_is,
                                                                         unbuffered):
    path = tmp_path / "endless.in"
    path.write_text("$molecule\n0 1\nLi 0 0 0\nH 0 0 1.595\n$end\n$rem\n"
                    f"{_ENDLESS['sotran-cpu']}\norbital_opt false\nactive_space manual\n"
                    "n_act 3\nn_act_elec 2\n$end\n")
    closing = stderr_is == "closed"
    proc = popen_interruptible([sys.executable, command_script(tmp_path), str(path)],
                               stdout=subprocess.PIPE,
                               stderr=None if closing else subprocess.PIPE,
                               closed=(2,) if closing else (), env=_env_buffering(unbuffered))
    try:
        assert proc.stdout.readline() == b"started\n"
        if not closing:
            proc.stderr.close()
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=120)
        out = proc.stdout.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    assert (proc.returncode, out) == (-signal.SIGINT, b"")


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("stdout_is, line", [
    # `tesvar x.in | (exec true)`: the reader exits before the summary
    ("a pipe whose reader is gone",
     "the summary could not be written to standard output: it was closed"),
    # `tesvar x.in >&-`: refused before anything is computed
    ("closed", "standard output is closed: name a file with the output keyword"),
])
def test_a_summary_that_standard_output_cannot_take_fails_the_run(tmp_path, stdout_is, line,
                                                                  unbuffered):
    path = _write(tmp_path, "method vesk\nbackend cpu\nbasis sto-3g\nactive_space manual\n"
                  "n_act 1\nn_act_elec 2\norbital_opt false")
    closing = stdout_is == "closed"
    proc = popen_interruptible([sys.executable, "-m", "tesvar", path],
                               stdout=None if closing else subprocess.PIPE,
                               stderr=subprocess.PIPE, closed=(1,) if closing else (),
                               env=_env_buffering(unbuffered))
    if not closing:
        proc.stdout.close()  # before the interpreter has even started
    try:
        err = proc.stderr.read()
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    assert (proc.returncode, err.decode()) == (1, f"tesvar: error: {line}\n")


def _waiting_for_a_fifo_reader(pid, sleeping):
    # Inside a FIFO's open() that waits for the other end, or asleep between
    # two tries of one that does not wait, as the kernel shows it.
    try:
        with open(f"/proc/{pid}/wchan") as shown:
            if shown.read() == "wait_for_partner":
                return True
    except OSError:
        pass
    return sleeping is not None and _syscall_of(str(pid)) == sleeping


@pytest.mark.parametrize("reader", ["none, and Ctrl-C", "one"])
def test_a_result_for_a_fifo_waits_for_its_reader(tmp_path, reader):
    # `output` names a FIFO: the result is delivered once a reader opens it,
    # and until then Ctrl-C still stops the run.
    import time

    sleeping = _sleep_call_number()
    fifo = tmp_path / "result.fifo"
    os.mkfifo(fifo)
    path = _write(tmp_path, "method vesk\nbackend cpu\nbasis sto-3g\nactive_space manual\n"
                  f"n_act 1\nn_act_elec 2\norbital_opt false\noutput {fifo}")
    proc = popen_interruptible([sys.executable, "-m", "tesvar", path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=_env())
    try:
        if reader == "one":
            with open(fifo, "rb") as stream:
                received = stream.read()
        else:
            # (where the kernel shows neither, the signal comes at the
            # deadline, the result still waiting)
            deadline = time.monotonic() + 120
            while proc.poll() is None and time.monotonic() < deadline \
                    and not _waiting_for_a_fifo_reader(proc.pid, sleeping):
                try:
                    proc.wait(0.01)
                except subprocess.TimeoutExpired:
                    pass
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    if reader == "one":
        assert (proc.returncode, out, err) == (0, b"", b"")
        assert b"downfolded energy" in received and received.endswith(b"=\n")
    else:
        assert (proc.returncode, out, err) == (-signal.SIGINT, b"", b"tesvar: interrupted\n")


def test_a_finished_run_exits_0_whatever_ctrl_c_comes_after_its_result(tmp_path):
    # The result is out: Ctrl-C from then on, even while the process ends,
    # leaves it a finished run. Nothing the run made stays behind, and what is
    # printed as the process ends (here by an exit handler, into a buffered
    # standard output) still comes out.
    import time

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(_env_buffering(False), TMPDIR=str(scratch), PYSCF_TMPDIR=str(scratch))
    path = _write(tmp_path, "method vesk\nbackend cpu\nbasis sto-3g\nactive_space manual\n"
                  "n_act 1\nn_act_elec 2\norbital_opt false")
    script = command_script(tmp_path, before_entry="import atexit\n"
                            "atexit.register(print, 'exit handler ran')")
    proc = popen_interruptible([sys.executable, script, path],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    lines = []
    try:
        frame = 0
        while frame < 3:  # the summary's closing rule is its third
            line = proc.stdout.readline()
            assert line, (lines, proc.stderr.read())
            lines.append(line)
            frame += line.startswith(b"=====")
        while proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            time.sleep(0.002)
        rest = proc.stdout.read()
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()
    assert (proc.returncode, err, rest) == (0, b"", b"exit handler ran\n")
    assert b"downfolded energy" in b"".join(lines)
    assert os.listdir(scratch) == []

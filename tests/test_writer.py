"""Result summary and JSON document."""

import collections
import fcntl
import io
import json
import os
import random
import re
import signal
import stat
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from tesvar.output import writer
from _oracles import env_with_package
from tesvar.methods.base import Result

RULE = "=" * 64


def make(energy=-1.137283834488, reference=-1.1167593073964, observables=None, method="vesk", backend="cpu"):
    return Result(method, backend, {"never": "read"}, energy, reference,
                  {} if observables is None else observables)


GOLDEN = "\n".join([
    RULE,
    " tesvar result  \u2014  method=vesk  backend=cpu",
    RULE,
    "  reference energy      = -1.11675931 Ha",
    "  downfolded energy     = -1.13728383 Ha",
    "  n_generators          = 4",
    "  converged             = True",
    "  pool                  = ccsd_screened",
    "  residual              = 0.000012",
    "  a_key_longer_than_twenty_one = 0.500000",
    RULE,
])

OBSERVABLES = {
    "n_generators": 4,
    "converged": True,
    "pool": "ccsd_screened",
    "residual": 1.2345e-5,
    "energies": [-1.0, -1.1],
    "details": {"a": 1},
    "missing": None,
    "a_key_longer_than_twenty_one": 0.5,
}


def test_golden_summary():
    text = writer.format_result(make(observables=OBSERVABLES))
    assert text == GOLDEN
    # every "=" of the value lines shares the column of the energy lines
    columns = {line.index("=") for line in text.splitlines()[3:-1] if "twenty_one" not in line}
    assert columns == {24}


@pytest.mark.parametrize(
    "value, line",
    [
        (0.5, "0.500000"),
        (-4e-7, "-0.000000"),
        (4.9999e-7, "0.000000"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (float("nan"), "nan"),
        (-float("nan"), "nan"),
        (np.float64(0.25), "0.250000"),
        (True, "True"),
        (False, "False"),
        (-12, "-12"),
        (10**30, str(10**30)),
        ("text 'quoted'", "text 'quoted'"),
        ("", ""),
        (None, None),
        ([1, 2], None),
        ((1, 2), None),
        ({"a": 1}, None),
        (1 + 2j, None),
        (np.int64(3), None),
        (np.bool_(True), None),
    ],
)
def test_observable_lines(value, line):
    text = writer.format_result(make(observables={"x": value}))
    lines = text.splitlines()
    if line is None:
        assert len(lines) == 6
    else:
        assert lines[5] == f"  {'x':<21} = {line}"


def test_lines_agree_with_python_formatting():
    rng = random.Random(11)
    keys = ["k", "énergie", "\u00e9" * 21, "κλειδί_" * 4, "n_act", ""]
    for _ in range(300):
        key = rng.choice(keys) + str(rng.randrange(100))
        value = rng.choice([rng.uniform(-1e3, 1e3), rng.uniform(-1e-6, 1e-6), rng.randrange(-10**9, 10**9)])
        energy = rng.uniform(-200, 0)
        lines = writer.format_result(make(energy=energy, reference=None, observables={key: value})).splitlines()
        assert lines[3] == f"  downfolded energy     = {energy:.8f} Ha"
        shown = f"{value:.6f}" if isinstance(value, float) else f"{value}"
        assert lines[4] == f"  {key:<21} = {shown}"


@pytest.mark.parametrize("energy, reference, present", [
    (None, -1.0, ["reference"]), (-1.0, None, ["downfolded"]), (None, None, []), (0, 2, ["reference", "downfolded"]),
])
def test_energy_lines(energy, reference, present, tmp_path):
    text = writer.format_result(make(energy=energy, reference=reference))
    labels = [line.split()[0] for line in text.splitlines() if line.endswith(" Ha")]
    assert labels == present
    assert text.splitlines()[-1] == RULE and not text.endswith("\n")
    path = tmp_path / "r.json"
    writer.write_result(make(energy=energy, reference=reference), {"output": str(path)})
    doc = json.loads(path.read_text())
    assert doc["energy"] == energy and doc["reference_energy"] == reference


def test_any_object_with_the_five_attributes():
    obj = types.SimpleNamespace(method=None, backend=3, energy=None, reference_energy=None,
                                observables=collections.OrderedDict([("b", 1), ("a", 2)]))
    lines = writer.format_result(obj).splitlines()
    assert lines[1] == " tesvar result  \u2014  method=None  backend=3"
    assert [line.split()[0] for line in lines[3:-1]] == ["b", "a"]


def test_json_document(tmp_path):
    path = tmp_path / "out.json"
    obs = dict(OBSERVABLES, big=np.float64(2.5), npint=np.int64(1), uni="\u00e9t\u00e9", inf=float("inf"))
    result = make(observables=obs)
    assert writer.write_result(result, {"output": str(path)}) is None
    text = path.read_text(encoding="ascii")
    expected = {
        "method": "vesk", "backend": "cpu", "energy": -1.137283834488, "reference_energy": -1.1167593073964,
        "observables": {"n_generators": 4, "converged": True, "pool": "ccsd_screened", "residual": 1.2345e-5,
                        "energies": [-1.0, -1.1], "a_key_longer_than_twenty_one": 0.5, "big": 2.5,
                        "uni": "\u00e9t\u00e9", "inf": float("inf")},
    }
    assert text == json.dumps(expected, indent=2)
    doc = json.loads(text)
    assert list(doc) == ["method", "backend", "energy", "reference_energy", "observables"]
    assert list(doc["observables"]) == list(expected["observables"])
    assert "\\u00e9t\\u00e9" in text and "Infinity" in text and not text.endswith("\n")


def test_json_with_empty_observables(tmp_path):
    path = tmp_path / "o.json"
    writer.write_result(make(energy=None, observables={}), {"output": str(path)})
    assert json.loads(path.read_text()) == {"method": "vesk", "backend": "cpu", "energy": None,
                                            "reference_energy": -1.1167593073964, "observables": {}}
    assert '"observables": {}' in path.read_text()


@pytest.mark.parametrize("name", ["result.JSON", "result.json.txt", "result.txt", "result"])
def test_text_files(tmp_path, name):
    path = tmp_path / name
    path.write_text("old content that is longer than anything written here " * 100)
    writer.write_result(make(observables=OBSERVABLES), {"output": str(path)})
    data = path.read_bytes()
    assert data == (GOLDEN + "\n").encode("utf-8")
    assert b"\xe2\x80\x94" in data


@pytest.mark.parametrize("rem", [{}, {"output": None}, {"output": ""}, {"output": 0, "x": 1}])
def test_standard_output(monkeypatch, rem):
    stream = io.StringIO()
    monkeypatch.setattr(sys, "stdout", stream)
    writer.write_result(make(observables=OBSERVABLES), rem)
    assert stream.getvalue() == GOLDEN + "\n"
    # the stream is looked up at each call
    other = io.StringIO()
    monkeypatch.setattr(sys, "stdout", other)
    writer.write_result(make(), rem)
    assert other.getvalue() == writer.format_result(make()) + "\n" and stream.getvalue() == GOLDEN + "\n"


class _Dict(dict):
    pass


@pytest.mark.parametrize("rem", [None, _Dict(), collections.OrderedDict(), [], "out.txt"])
def test_rem_must_be_a_dict(rem, capsys):
    with pytest.raises(TypeError, match=rf"^rem must be dict, not {type(rem).__name__}$"):
        writer.write_result(make(), rem)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("output", [1, 2.5, b"out.json", ["out"], True])
def test_output_must_be_text(tmp_path, monkeypatch, output, capfd):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="^output must be str, not "):
        writer.write_result(make(), {"output": output})
    assert capfd.readouterr().out == ""
    assert list(tmp_path.iterdir()) == []


def test_missing_observables_writes_nothing(tmp_path):
    path = tmp_path / "r.json"
    bad = make()
    bad.observables = None
    with pytest.raises(AttributeError):
        writer.write_result(bad, {"output": str(path)})
    assert not path.exists()


def test_unserialisable_value_leaves_the_complete_summary(tmp_path):
    path = tmp_path / "r.json"
    result = make(observables={"ok": 1, "bad": [object()]})
    with pytest.raises(TypeError):
        writer.write_result(result, {"output": str(path)})
    assert path.read_text(encoding="utf-8") == writer.format_result(result) + "\n"


@pytest.mark.parametrize("name", ["r.txt", "r.json"])
def test_unencodable_text_leaves_the_file_alone(tmp_path, name):
    path = tmp_path / name
    path.write_text("previous run")
    result = make(method="\udcff")  # an undecodable byte carried as a lone surrogate
    assert "\udcff" in writer.format_result(result)
    with pytest.raises(UnicodeEncodeError):
        writer.write_result(result, {"output": str(path)})
    assert path.read_text() == "previous run"


# What stops a write part-way (Ctrl-C, a full disk) at each step after the
# result is formatted: the path keeps its previous file and no scratch file
# is left beside it.
@pytest.mark.parametrize("name, module, step, error", [
    ("r.json", json, "dumps", KeyboardInterrupt),
    *[(name, os, step, error) for name in ("r.json", "r.txt") for step, error in [
        ("open", KeyboardInterrupt),
        ("fsync", OSError(28, "No space left on device")),
        ("replace", KeyboardInterrupt),
    ]],
])
def test_interrupted_write_keeps_the_previous_file(tmp_path, monkeypatch, name, module, step, error):
    path = tmp_path / name
    path.write_text("previous run")
    real = getattr(module, step)
    calls = []

    def stop(*args, **kw):
        if step == "open" and not args[1] & os.O_CREAT:
            return real(*args, **kw)  # the check that the file may be written
        calls.append(args)
        raise error

    monkeypatch.setattr(module, step, stop)
    with pytest.raises(error if isinstance(error, type) else type(error)):
        writer.write_result(make(observables=OBSERVABLES), {"output": str(path)})
    monkeypatch.undo()
    assert calls
    assert path.read_text() == "previous run"
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("name", ["r.json", "r.txt"])
def test_a_finished_write_replaces_the_file_whole(tmp_path, name):
    path = tmp_path / name
    path.write_text("previous run, longer than anything written here " * 100)
    path.chmod(0o640)
    result = make(observables=OBSERVABLES)
    writer.write_result(result, {"output": str(path)})
    expected = (json.dumps(_json_of(result), indent=2)
                if name.endswith(".json") else GOLDEN + "\n")
    assert path.read_text(encoding="utf-8") == expected
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert os.listdir(tmp_path) == [name]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="giving a file to another owner needs the superuser")
def test_replaced_file_keeps_its_owner(tmp_path):
    path = tmp_path / "r.json"
    path.write_text("previous run")
    os.chown(path, 65534, 65534)
    writer.write_result(make(), {"output": str(path)})
    assert (path.stat().st_uid, path.stat().st_gid) == (65534, 65534)
    assert json.loads(path.read_text())["method"] == "vesk"


def _json_of(result):
    return {"method": result.method, "backend": result.backend, "energy": result.energy,
            "reference_energy": result.reference_energy,
            "observables": {k: v for k, v in result.observables.items()
                            if type(v) in (int, float, str, list, bool)}}


def test_new_file_takes_the_mode_open_gives(tmp_path):
    mask = os.umask(0o027)
    try:
        writer.write_result(make(), {"output": str(tmp_path / "r.json")})
        open(tmp_path / "plain", "w").close()
    finally:
        os.umask(mask)
    assert stat.S_IMODE((tmp_path / "r.json").stat().st_mode) == 0o640
    assert (tmp_path / "plain").stat().st_mode == (tmp_path / "r.json").stat().st_mode


def test_links_are_kept(tmp_path):
    # A symbolic link stays a link and the file it names is replaced; a file
    # with another hard link is written in place, so both names see the result.
    real = tmp_path / "real.txt"
    real.write_text("old")
    link = tmp_path / "link.txt"
    link.symlink_to(real)
    writer.write_result(make(), {"output": str(link)})
    assert link.is_symlink() and real.read_text() == writer.format_result(make()) + "\n"
    other = tmp_path / "other.json"
    os.link(real, other)
    writer.write_result(make(), {"output": str(other)})
    assert real.read_text() == other.read_text() and json.loads(real.read_text())["method"] == "vesk"
    assert sorted(os.listdir(tmp_path)) == ["link.txt", "other.json", "real.txt"]


# A process killed outright (SIGKILL, a power cut) while it writes: the
# target stays whole, and the scratch file it leaves goes with the next write.
# One child forks a writer for each kill; the writer dies at a given call of a
# write (the fault-injection hook) or at a random moment of a loop of writes.
_KILLED_WRITES = textwrap.dedent("""
    import fcntl, json, os, random, signal, sys, time
    from tesvar.methods.base import Result
    from tesvar.output import writer

    folder, name = sys.argv[1:3]
    path = os.path.join(folder, name)

    def write(i):
        writer.write_result(Result("vesk", "cpu", None, -1.0 - i, None, {"i": i}),
                            {"output": path})

    def state():
        with open(path, encoding="utf-8") as f:
            return [f.read(), sorted(n for n in os.listdir(folder) if n != name)]

    def die_at(module, step):
        real = getattr(module, step)
        def die(*args, **kw):
            if module is os and step == "open":
                if not args[1] & os.O_CREAT:
                    return real(*args, **kw)  # the check that the file may be written
                real(*args, **kw)  # dies with the scratch file made
            os.kill(os.getpid(), signal.SIGKILL)
        setattr(module, step, die)

    def killed(run, delay=None):
        pid = os.fork()
        if pid == 0:
            run()
            os._exit(0)
        if delay is not None:
            time.sleep(delay)
            os.kill(pid, signal.SIGKILL)
        return os.waitpid(pid, 0)[1]

    steps = {}
    for module, step in [(os, "open"), (fcntl, "flock"), (os, "fchmod"), (os, "fsync"),
                         (os, "replace")]:
        write(0)
        status = killed(lambda: (die_at(module, step), write(1)))
        seen = state()
        write(2)
        steps[step] = [status, seen, state()]

    def loop():
        for i in range(10**9):
            write(i % 3)

    rng = random.Random(5)
    texts, left = set(), 0
    for _ in range(40):
        assert killed(loop, rng.uniform(0.002, 0.03)) == signal.SIGKILL
        text, scratch = state()
        texts.add(text)
        left += bool(scratch)
    write(0)
    print(json.dumps({"steps": steps, "texts": sorted(texts), "left": left,
                      "end": state()}))
""")


@pytest.mark.parametrize("name", ["r.txt", "r.json"])
def test_a_killed_write_leaves_the_target_whole_and_no_scratch_file(tmp_path, name):
    out = subprocess.run([sys.executable, "-c", _KILLED_WRITES, str(tmp_path), name],
                         capture_output=True, text=True, env=env_with_package(), timeout=240)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)

    def text(i):
        result = make(energy=-1.0 - i, reference=None, observables={"i": i})
        if name.endswith(".json"):
            return json.dumps(_json_of(result), indent=2)
        return writer.format_result(result) + "\n"

    scratch = re.compile(rf"^\.{re.escape(name)}\.[0-9a-f]{{12}}\.tmp$")
    for step, (status, killed, after) in got["steps"].items():
        # killed once its scratch file exists: the previous result stays, and
        # the scratch file with it until the next write
        assert status == signal.SIGKILL, step
        assert killed[0] == text(0), step
        assert len(killed[1]) == 1 and scratch.match(killed[1][0]), (step, killed[1])
        assert after == [text(2), []], step
    assert set(got["texts"]) <= {text(0), text(1), text(2)}, got["texts"]
    assert got["end"] == [text(0), []], got["left"]


class _Locked:
    """A scratch file another writer is writing: it holds the file's lock."""

    def __init__(self, path):
        path.write_text("being written")
        self.fd = os.open(path, os.O_RDONLY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)


def _not_ours(path):
    path.write_text("another user's")
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize("entry, make_it, removed", [
    (".r.txt.0123456789ab.tmp", lambda p: p.write_text("stale"), True),
    (".r.txt.0123456789ab.tmp", _Locked, False),
    (".r.txt.0123456789ab.tmp", lambda p: p.mkdir(), False),
    (".r.txt.0123456789ab.tmp", lambda p: p.symlink_to(p.parent / "kept"), False),
    (".r.txt.0123456789ab.tmp", lambda p: os.link(p.parent / "kept", p), False),
    (".r.txt.0123456789ab.tmp", _not_ours, False),
    (".r.txt.0123456789AB.tmp", lambda p: p.write_text("stale"), False),
    (".r.txt.0123456789a.tmp", lambda p: p.write_text("stale"), False),
    (".r.txt.0123456789abc.tmp", lambda p: p.write_text("stale"), False),
    (".r.txt.0123456789ab.tmp.tmp", lambda p: p.write_text("stale"), False),
    ("r.txt.0123456789ab.tmp", lambda p: p.write_text("stale"), False),
    (".q.txt.0123456789ab.tmp", lambda p: p.write_text("stale"), False),
], ids=["stale", "in-use", "folder", "symlink", "hard-link", "other-owner", "upper-case",
        "11-digits", "13-digits", "suffix", "no-dot", "other-target"])
def test_only_stale_scratch_files_of_the_target_are_removed(tmp_path, entry, make_it, removed):
    if make_it is _not_ours and os.geteuid() != 0:
        pytest.skip("giving a file to another owner needs the superuser")
    (tmp_path / "kept").write_text("kept")
    (tmp_path / "r.txt").write_text("previous run")
    made = make_it(tmp_path / entry)
    writer.write_result(make(), {"output": str(tmp_path / "r.txt")})
    if isinstance(made, _Locked):
        os.close(made.fd)
    assert (tmp_path / "r.txt").read_text() == writer.format_result(make()) + "\n"
    assert sorted(os.listdir(tmp_path)) == sorted(["kept", "r.txt"] + [entry] * (not removed))


def test_concurrent_writers_keep_each_others_scratch_files(tmp_path):
    # Each write clears stale scratch files of its target; one that another
    # live writer holds is never among them (its rename would then fail).
    code = textwrap.dedent("""
        import os, sys
        from tesvar.methods.base import Result
        from tesvar.output import writer
        for i in range(150):
            writer.write_result(Result("vesk", "cpu", None, -1.0, None, {"i": int(sys.argv[2])}),
                                {"output": sys.argv[1]})
    """)
    path = tmp_path / "r.txt"
    procs = [subprocess.Popen([sys.executable, "-c", code, str(path), str(k)],
                              stderr=subprocess.PIPE, text=True, env=env_with_package())
             for k in range(3)]
    errors = [proc.communicate(timeout=240)[1] for proc in procs]
    assert [proc.returncode for proc in procs] == [0, 0, 0], errors
    assert path.read_text() in {writer.format_result(make(energy=-1.0, reference=None,
                                                          observables={"i": k})) + "\n"
                                for k in range(3)}
    assert os.listdir(tmp_path) == ["r.txt"]


@pytest.mark.parametrize("output, error", [
    ("missing/r.txt", FileNotFoundError),
    (".", IsADirectoryError),
    # a final "/" names a folder, whether or not one is there: the host's
    # open() refuses it, and no file of the folder's name may appear
    ("fresh/", IsADirectoryError),
    ("fresh.json/", IsADirectoryError),
    ("folder/", IsADirectoryError),
    ("file/", OSError),
    ("fresh/.", FileNotFoundError),
    ("file/.", NotADirectoryError),
    ("missing/../r.txt", FileNotFoundError),
])
def test_unopenable_paths(tmp_path, monkeypatch, output, error):
    # as open(output, "w") refuses them, and nothing is written
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    (tmp_path / "file").write_text("kept\n")
    with pytest.raises(error):
        open(output, "w")
    with pytest.raises(error):
        writer.write_result(make(), {"output": output})
    assert sorted(os.listdir(tmp_path)) == ["file", "folder"]
    assert (tmp_path / "file").read_text() == "kept\n" and os.listdir("folder") == []


def test_module_imports():
    # Two functions and the three names the module imports, the shared ones
    # themselves rather than copies.
    names = {k for k in vars(writer) if not k.startswith("__")}
    assert names == {"format_result", "write_result", "Result", "json", "sys"}
    assert writer.Result is Result and writer.json is json and writer.sys is sys


def test_import_fails_without_the_result_record():
    # The import of the shared record is part of loading the module: without
    # it the writer must not load half-made.
    code = textwrap.dedent("""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "tesvar.methods.base":
                    raise ImportError("blocked " + name)
                return None
        sys.meta_path.insert(0, Block())
        try:
            import tesvar.output.writer
        except ImportError as exc:
            print("refused:", exc, "<-", exc.__cause__ or exc.__context__)
        else:
            print("loaded")
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=env_with_package(), timeout=120)
    assert out.stdout.startswith("refused:") and "blocked tesvar.methods.base" in out.stdout, (
        out.stdout + out.stderr)

"""What a user of the command line meets: interrupts, output paths, messages.

Most cases run `tesvar` as a subprocess, exactly as a user would.
"""

import errno
import json
import os
import resource
import signal
import subprocess
import sys
import threading
import time

import pytest

import tesvar
from tesvar import cli
from tesvar.backends.base import TransformTooLarge

from _interrupt import popen_interruptible

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(tesvar.__file__)))

H2 = "H 0 0 0\nH 0 0 0.74"
LIH = "Li 0 0 0\nH 0 0 1.595"


def _input(tmp_path, rem="", molecule=H2, charge="0 1", name="calc.in"):
    path = tmp_path / name
    # RHF orbitals: orbital optimisation would only slow these runs down
    path.write_text(f"$molecule\n{charge}\n{molecule}\n$end\n"
                    f"$rem\norbital_opt false\n{rem}\n$end\n",
                    encoding="utf-8")
    return path


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([ROOT, env.get("PYTHONPATH", "")])
    return env


def _tesvar(path, timeout=120):
    return subprocess.run([sys.executable, "-m", "tesvar", str(path)], capture_output=True,
                          text=True, env=_env(), timeout=timeout)


def _one_line_error(proc, phrase):
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tesvar: error: "), proc.stderr
    assert phrase in lines[0]
    return lines[0]


# --- Ctrl-C -----------------------------------------------------------------------

@pytest.mark.parametrize("rem", [
    "method vesk\nbackend cpu\nn_generators 500",
    "method vesk\nbackend openfermion\nn_generators 500",
    # a residual loop that never converges, native from end to end
    "method sotran\nbackend cpu\nsotran_res_tol 0\nsotran_max_iter 1000000000",
], ids=["vesk-cpu", "vesk-openfermion", "sotran"])
def test_interrupt_stops_the_run_quietly(tmp_path, rem):
    # Each run on LiH takes minutes or more; it must stop soon after SIGINT
    # with the shell's status for it and no traceback.
    path = _input(tmp_path, molecule=LIH, rem=rem + "\nactive_space manual\nn_act 3\n"
                                                    "n_act_elec 2")
    proc = popen_interruptible([sys.executable, "-m", "tesvar", str(path)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=_env())
    try:
        time.sleep(3.0)
        assert proc.poll() is None, proc.communicate()
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        waited = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    # ended by SIGINT itself (130 in a shell)
    assert proc.returncode == -signal.SIGINT
    assert err == "tesvar: interrupted\n"
    assert "Traceback" not in out + err
    assert waited < 15.0


def _import_interrupted():
    # what pybind11 makes of Ctrl-C while an extension module initialises
    try:
        raise KeyboardInterrupt
    except KeyboardInterrupt as exc:
        raise ImportError("initialization failed") from exc


@pytest.mark.parametrize("stop", [KeyboardInterrupt, _import_interrupted],
                         ids=["interrupt", "interrupted-import"])
def test_interrupt_in_process_returns_130(monkeypatch, capsys, stop):
    def run(path):
        if isinstance(stop, type):
            raise stop
        stop()
    monkeypatch.setattr(cli.driver, "run_file", run)
    assert cli.main(["any.in"]) == 130
    assert capsys.readouterr().err == "tesvar: interrupted\n"


# --- memory ------------------------------------------------------------------------

H2O = "O 0 0 0.1173\nH 0 0.7572 -0.4692\nH 0 -0.7572 -0.4692"


def _single_threaded_env():
    # Helper threads map stacks and arenas of their own: one thread keeps the
    # address space of two runs comparable.
    env = _env()
    env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    return env


def _address_space_peak(path):
    """Largest address space a run of the command line on `path` maps, in bytes."""
    code = ("import sys\nfrom tesvar import cli\nstatus = cli.main([sys.argv[1]])\n"
            "peak = [l for l in open('/proc/self/status') if l.startswith('VmPeak:')][0]\n"
            "print(status, int(peak.split()[1]) * 1024)")
    proc = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True,
                          text=True, env=_single_threaded_env(), timeout=300)
    status, peak = proc.stdout.splitlines()[-1].split()
    assert status == "0", proc.stderr
    return int(peak)


_HARVIL_WIDE = ("method harvil\nbackend cpu\nbasis 6-31g\nactive_space manual\nn_act 4\n"
                "n_act_elec 4\nharvil_max_body 3\nharvil_externals_only false\n"
                "harvil_band_lo 1e-4\nharvil_band_hi 1")


# H2O/STO-3G folded by dalvene with its defaults grows past a gigabyte by the
# third nested commutator; H2O/6-31G folded by harvil with every double of the
# band [1e-4, 1) and three-body terms kept needs some 3.7 GiB at its second.
# Under an address-space limit a little above what a run with one commutator
# maps, the run stops on the estimate of the transform, with one line that
# names the options that shrink it, instead of failing an allocation.
@pytest.mark.parametrize("rem, one_commutator, names", [
    ("method dalvene\nbackend cpu\nactive_space manual\nn_act 4\nn_act_elec 6",
     "dalvene_bch_order 1\ndalvene_residual_tol 0",
     ["DALVENE: the similarity transform would need ", "available;",
      "dalvene_bch_order (now 6)", "pool_tol (now 0.001)", "n_act 4, n_act_elec 6"]),
    (_HARVIL_WIDE, "harvil_n_comm 1",
     ["HARVIL: the similarity transform would need ", "available;",
      "harvil_max_body (now 3)", "harvil_n_comm (now 3)",
      "(now harvil_band_lo 0.0001, harvil_band_hi 1)", "harvil_externals_only true (now false)"]),
], ids=["dalvene", "harvil"])
def test_transform_too_large_for_the_memory_is_one_line_naming_the_options(tmp_path, rem,
                                                                            one_commutator,
                                                                            names):
    small = _input(tmp_path, rem + "\n" + one_commutator, molecule=H2O, name="small.in")
    limit = _address_space_peak(small) + (160 << 20)
    large = _input(tmp_path, rem, molecule=H2O, name="large.in")

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    proc = subprocess.run([sys.executable, "-m", "tesvar", str(large)], capture_output=True,
                          text=True, env=_single_threaded_env(), preexec_fn=cap, timeout=300)
    line = _one_line_error(proc, "tesvar: error: " + names[0])
    assert proc.stdout == ""
    for name in names[1:]:
        assert name in line


@pytest.mark.parametrize("error, said", [
    (MemoryError("std::bad_alloc"), "out of memory: std::bad_alloc"),
    (MemoryError(), "out of memory"),
    (MemoryError("DALVENE: std::bad_alloc;\nlower dalvene_bch_order"),
     "out of memory: DALVENE: std::bad_alloc; lower dalvene_bch_order"),
    (TransformTooLarge("the similarity transform would need about 3.0 GiB"),
     "the similarity transform would need about 3.0 GiB"),
], ids=["bad-alloc", "bare", "two-lines", "refused"])
def test_memory_error_anywhere_is_one_line(monkeypatch, capsys, error, said):
    def run(path):
        raise error
    monkeypatch.setattr(cli.driver, "run_file", run)
    assert cli.main(["any.in"]) == 1
    assert capsys.readouterr() == ("", f"tesvar: error: {said}\n")


# --- output path ---------------------------------------------------------------------

@pytest.mark.parametrize("target, phrase", [
    ("missing/out.txt", "folder"),
    ("missing/out.json", "does not exist"),
    (".", "is a folder"),
    ("calc.in", "is the input file"),
    ("calc.in/out.json", "calc.in' is not a folder"),
    # a folder's name: the write would make a file of that name
    ("out/", "ends in '/', so it names a folder, not a file"),
])
def test_bad_output_path_is_refused_before_the_calculation(tmp_path, target, phrase):
    # method harvil on a full window would run a calculation; the refusal
    # must come first, and leave the input untouched and nothing beside it
    path = _input(tmp_path, rem=f"method vesk\nactive_space full\noutput {tmp_path}/{target}")
    before = path.read_text()
    proc = _tesvar(path)
    _one_line_error(proc, phrase)
    assert proc.stdout == ""
    assert path.read_text() == before
    assert os.listdir(tmp_path) == ["calc.in"]


@pytest.mark.parametrize("link", [os.symlink, os.link], ids=["symlink", "hardlink"])
def test_output_that_is_the_input_under_another_name_is_refused(tmp_path, link):
    path = _input(tmp_path, rem=f"method vesk\nactive_space full\noutput {tmp_path / 'alias.out'}")
    link(path, tmp_path / "alias.out")
    before = path.read_bytes()
    proc = _tesvar(path)
    _one_line_error(proc, "is the input file")
    assert proc.stdout == ""
    assert path.read_bytes() == before


def test_bare_output_name_is_written_beside_the_input_when_run_there(tmp_path):
    path = _input(tmp_path, rem="method harvil\nbackend cpu\nactive_space manual\n"
                                "n_act 1\nn_act_elec 2\noutput result.json")
    proc = subprocess.run([sys.executable, "-m", "tesvar", path.name], capture_output=True,
                          text=True, env=_env(), timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert json.loads((tmp_path / "result.json").read_text())["method"] == "harvil"


@pytest.mark.parametrize("existing", [None, "an earlier result\n"], ids=["new", "existing"])
def test_output_check_leaves_nothing_behind_when_the_run_fails(tmp_path, capsys, existing):
    # The check before the run must neither create the file nor truncate it;
    # here the run fails after the check (the window exceeds the basis).
    out = tmp_path / "out.txt"
    if existing is not None:
        out.write_text(existing)
    path = _input(tmp_path, rem=f"active_space manual\nn_act 9\nn_act_elec 2\noutput {out}")
    assert cli.main([str(path)]) == 1
    assert "exceeds the 2 orbitals" in capsys.readouterr().err
    if existing is None:
        assert sorted(p.name for p in tmp_path.iterdir()) == ["calc.in"]
    else:
        assert out.read_text() == existing


@pytest.mark.parametrize("target, ok", [("missing/out.txt", False), ("out.txt", True)],
                         ids=["into-missing-folder", "to-new-file"])
def test_output_through_a_dangling_link_is_judged_by_its_target(tmp_path, capsys, monkeypatch,
                                                                target, ok):
    monkeypatch.chdir(tmp_path)  # a relative path is shown whole, wherever tmp_path lies
    link = tmp_path / "link.txt"
    link.symlink_to(tmp_path / target)
    path = _input(tmp_path, rem="method vesk\nn_generators 1\nbackend cpu\nactive_space manual\n"
                                "n_act 1\nn_act_elec 2\noutput link.txt")
    assert cli.main([str(path)]) == (0 if ok else 1)
    out, err = capsys.readouterr()
    assert out == ""
    if ok:
        assert "downfolded energy" in (tmp_path / target).read_text()
    else:
        assert err.startswith("tesvar: error: cannot write output 'link.txt' (")
        assert "nothing was run" in err


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() == 0,
                    reason="permissions do not bind the superuser")
@pytest.mark.parametrize("where", ["read-only folder", "read-only file"])
def test_output_that_cannot_be_written_is_refused_before_the_run(tmp_path, monkeypatch, where):
    monkeypatch.chdir(tmp_path)  # a relative path is shown whole, wherever tmp_path lies
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / "result.json"
    if where == "read-only file":
        out.write_text("kept\n")
        out.chmod(0o444)
    else:
        folder.chmod(0o555)
    try:
        # a run that would otherwise take a while: the refusal must come first
        path = _input(tmp_path, molecule=LIH, rem="method vesk\nbackend cpu\nactive_space manual\n"
                                                  "n_act 3\nn_act_elec 2\noutput out/result.json")
        proc = _tesvar(path)
        _one_line_error(proc, "cannot write output 'out/result.json'")
        assert "nothing was run" in proc.stderr and proc.stdout == ""
        assert [p.name for p in folder.iterdir()] == ([] if where != "read-only file"
                                                       else ["result.json"])
        if where == "read-only file":
            assert out.read_text() == "kept\n"
    finally:
        folder.chmod(0o755)


def _immutable(path) -> bool:
    """Makes ``path`` immutable (binds the superuser too); False where that is not possible."""
    try:
        return subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode == 0
    except OSError:
        return False


def test_immutable_output_file_is_refused_before_the_run_and_kept(tmp_path, monkeypatch):
    # A relative output path, so that the message shows it whole wherever the
    # temporary folder lies (longer paths are cut short in messages).
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "result.json"
    out.write_text("kept\n")
    if not _immutable(out):
        pytest.skip("no immutable files here (needs chattr and the right to set +i)")
    try:
        path = _input(tmp_path, molecule=LIH, rem="method vesk\nbackend cpu\nactive_space manual\n"
                                                  "n_act 3\nn_act_elec 2\noutput result.json")
        proc = _tesvar(path)
        _one_line_error(proc, "cannot write output 'result.json'")
        assert "nothing was run" in proc.stderr and proc.stdout == ""
        assert out.read_text() == "kept\n"
    finally:
        subprocess.run(["chattr", "-i", str(out)], capture_output=True)


@pytest.mark.parametrize("name, shows", [
    ("out.txt", "downfolded energy"),
    # a JSON output keeps its full precision: the document is shown instead
    ("out.json", '"energy": -1.13728'),
    # nothing to show it on (a host whose sys.stdout is None): said, not claimed
    ("out.txt", None),
], ids=["text", "json", "no-standard-output"])
def test_write_that_fails_after_the_run_shows_the_result(tmp_path, capsys, monkeypatch,
                                                         name, shows):
    # Any machine: the write itself is made to fail as a full disk would.
    import tesvar.output.writer as writer

    monkeypatch.chdir(tmp_path)  # a relative path is shown whole, wherever tmp_path lies
    target = name
    real = writer.write_result

    def full_disk(result, rem):
        if rem.get("output") == target:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), target)
        return real(result, rem)

    monkeypatch.setattr(writer, "write_result", full_disk)
    path = _input(tmp_path, rem="method vesk\nn_generators 1\nbackend cpu\nactive_space manual\n"
                                f"n_act 1\nn_act_elec 2\noutput {target}")
    if shows is None:
        monkeypatch.setattr(sys, "stdout", None)
        assert cli.main([str(path)]) == 1
        monkeypatch.undo()
        assert capsys.readouterr() == ("", f"tesvar: error: cannot write output '{target}' "
                                           f"({os.strerror(errno.ENOSPC)}), nor the summary to "
                                           "standard output (it is closed)\n")
        return
    assert cli.main([str(path)]) == 1
    out, err = capsys.readouterr()
    assert err.startswith(f"tesvar: error: cannot write output '{target}' (")
    assert "printed to standard output instead" in err
    assert shows in out
    if name.endswith(".json"):
        document = json.loads(out)
        assert document["method"] == "vesk" and len(repr(document["energy"])) > 12
    assert not os.path.exists(target)


def test_output_that_fails_after_the_run_keeps_the_summary(tmp_path):
    # /dev/full passes every check and then refuses the write itself
    if not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    path = _input(tmp_path, rem="method harvil\nbackend cpu\nactive_space manual\n"
                                "n_act 1\nn_act_elec 2\nharvil_externals_only false\n"
                                "harvil_band_lo 0.0001\nharvil_band_hi 1\noutput /dev/full")
    proc = _tesvar(path)
    line = _one_line_error(proc, "cannot write output '/dev/full'")
    assert "printed to standard output" in line
    assert "=" * 64 in proc.stdout and "downfolded energy" in proc.stdout


# --- option ranges -------------------------------------------------------------------

@pytest.mark.parametrize("rem, phrase", [
    ("method vesk\nn_generators 0", "n_generators must be an integer of at least 1 "),
    ("method vesk\nn_generators -3", "n_generators must be an integer of at least 1 "),
    ("method harvil\nharvil_n_comm 0", "harvil_n_comm must be an integer of at least 1 "),
])
def test_option_that_would_do_nothing_is_refused(tmp_path, rem, phrase):
    path = _input(tmp_path, molecule=LIH, rem=rem + "\nbackend cpu\nactive_space manual\n"
                                                    "n_act 3\nn_act_elec 2")
    proc = _tesvar(path)
    _one_line_error(proc, phrase)
    assert proc.stdout == ""


@pytest.mark.parametrize("line, phrase", [
    ("n_generators 1000000000000000000000000000000", "n_generators must be an integer of at "
     "least 1 and at most 9223372036854775807, not 1000000000000000000000000000000"),
    ("sotran_max_iter 9223372036854775808", "sotran_max_iter must be an integer of at least "
     "-9223372036854775808 and at most 9223372036854775807"),
    ("sotran_max_iter -9223372036854775809", "sotran_max_iter must be an integer of at least "),
    # n commutators divide by n!, and 171! exceeds a double
    ("harvil_n_comm 171", "harvil_n_comm must be an integer of at least 1 and at most 170"),
    ("ccsd_n_comm 171", "ccsd_n_comm must be an integer of at least -9223372036854775808 and "
     "at most 170"),
    ("dalvene_bch_order 171", "dalvene_bch_order must be an integer of at least "
     "-9223372036854775808 and at most 170"),
    ("harvil_max_body 1", "harvil_max_body must be an integer of at least 2 "),
    ("ccsd_max_body 99999999999999999999", "ccsd_max_body must be an integer of at least "),
    # below two-body the run would report an energy that means nothing
    *[(f"ccsd_max_body {v}", "ccsd_max_body must be an integer of at least 2 and at most "
       f"9223372036854775807, not {v}") for v in (1, 0, -1)],
    ("checkpoints 5, 99999999999999999999", "checkpoints must be an integer of at least "),
    ("n_act 4294967296", "n_act must be an integer of at least 1 and at most 2147483647"),
    ("charge -4294967296", "charge must be an integer of at least -2147483648 "),
    ("verbose 9223372036854775808", "verbose must be an integer of at least "
     "-9223372036854775808 and at most 9223372036854775807"),
])
def test_integer_out_of_range_is_one_line_naming_option_and_range(tmp_path, capsys, line, phrase):
    path = _input(tmp_path, rem=f"method vesk\n{line}")
    assert cli.main([str(path)]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith(f"tesvar: error: {path}: line 9: {phrase}")
    assert err.count("\n") == 1 and "Traceback" not in err


@pytest.mark.parametrize("charge, rem, line, phrase", [
    ("0 3", "", 2, "multiplicity 3 is not supported"),
    ("0 1", "multiplicity 3", 8, "multiplicity 3 is not supported"),
    ("0 1", "reference uhf", 8, "reference 'uhf' is not supported"),
    ("0 1", "charge 1", 8, "charge 1 leaves 1 electron"),
    ("0 1", "active_space manual\nn_act 3\nn_act_elec 2", 9,
     "active window of n_act=3 orbitals after 0 core orbitals exceeds the 2 orbitals"),
    ("0 1", "active_space manual\nn_act 1\nn_act_elec 4", 10, "n_act_elec=4 exceeds the 2"),
    ("0 1", "active_space avas\navas_aos \"H 2p\"", 9, "AVAS"),
    # more electrons than the basis holds: the charge's line, before the SCF blames the
    # occupations or a window check blames n_act
    ("-10 1", "active_space full", 2, "charge -10 leaves 12 electrons, more than the 4 that "
     "basis 'sto-3g' holds (2 orbitals)"),
    ("-10 1", "active_space manual\nn_act 1\nn_act_elec 2", 2, "charge -10 leaves 12 electrons"),
    ("0 1", "charge -4\nactive_space full", 8, "charge -4 leaves 6 electrons, more than the 4"),
])
def test_errors_found_after_parsing_name_the_line(tmp_path, capsys, charge, rem, line, phrase):
    path = _input(tmp_path, charge=charge, rem=rem)
    assert cli.main([str(path)]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith(f"tesvar: error: {path}: line {line}: ") and err.count("\n") == 1
    assert phrase in err


class _PastTheChecks(Exception):
    pass


BENZENE = "\n".join(
    f"{atom} {r * x:.4f} {r * y:.4f} 0" for x, y in
    [(1, 0), (0.5, 0.8660254), (-0.5, 0.8660254), (-1, 0), (-0.5, -0.8660254), (0.5, -0.8660254)]
    for atom, r in (("C", 1.39), ("H", 2.47)))

# molecule, basis: the orbitals of the whole basis
SYSTEMS = {
    "H2/aug-cc-pvtz": (H2, "aug-cc-pvtz"),      # 46
    "LiH/aug-cc-pvdz": (LIH, "aug-cc-pvdz"),    # 32, exactly 64 spin-orbitals
    "HCN/def2-svp": ("H 0 0 -1.064\nC 0 0 0\nN 0 0 1.156", "def2-svp"),  # 33
    "benzene/sto-3g": (BENZENE, "sto-3g"),      # 36, all 36 in AVAS's window of every AO
}


# A determinant of the exact diagonalisation and of vesk's angle search, and a
# monomial of the GPU backend, fit 64 spin-orbitals. H2/aug-cc-pVTZ has 46
# orbitals; the SCF of such a basis can take long, so a width no run can hold
# is refused before it, on its line. Where no such limit applies, or the width
# is exactly 64, the run gets past the checks: to the SCF, or, where AVAS
# chooses the window from the SCF's orbitals, to the integrals after it.
@pytest.mark.parametrize("system, rem, line, phrase", [
    ("H2/aug-cc-pvtz", "method vesk\nbackend cpu\nactive_space manual\nn_act 1\nn_act_elec 2", 8,
     "basis 'aug-cc-pvtz' gives 46 orbitals (92 spin-orbitals); vesk's angle search on backend "
     "cpu holds at most 64 spin-orbitals over the whole basis (32 orbitals)"),
    ("H2/aug-cc-pvtz", "method vesk\nbackend openfermion\nactive_space full", 8,
     "vesk's angle search on backend openfermion holds at most 64"),
    ("HCN/def2-svp", "method vesk\nbackend cpu\nactive_space manual\nn_act 1\nn_act_elec 2", 9,
     "basis 'def2-svp' gives 33 orbitals (66 spin-orbitals); vesk's angle search on backend cpu "
     "holds at most 64"),
    ("LiH/aug-cc-pvdz", "method vesk\nbackend cpu\nactive_space manual\nn_act 1\nn_act_elec 2",
     None, None),
    ("H2/aug-cc-pvtz", "method harvil\nbackend gpu\nactive_space manual\nn_act 1\nn_act_elec 2",
     8, "basis 'aug-cc-pvtz' gives 46 orbitals (92 spin-orbitals); backend gpu holds at most 64 "
     "spin-orbitals over the whole basis (32 orbitals)"),
    ("HCN/def2-svp", "method pardine\nbackend gpu\nactive_space manual\nn_act 1\nn_act_elec 2",
     9, "basis 'def2-svp' gives 33 orbitals (66 spin-orbitals); backend gpu holds at most 64"),
    ("LiH/aug-cc-pvdz", "method harvil\nbackend gpu\nactive_space manual\nn_act 1\n"
     "n_act_elec 2", None, None),
    ("H2/aug-cc-pvtz", "method sotran\nbackend gpu\nactive_space manual\nn_act 1\nn_act_elec 2",
     None, None),
    ("H2/aug-cc-pvtz", "method harvil\nbackend cpu\nactive_space manual\nn_act 33\nn_act_elec 2",
     12, "n_act=33 gives 66 active spin-orbitals; harvil's exact diagonalisation holds at most 64 "
     "(n_act up to 32)"),
    ("H2/aug-cc-pvtz", "method dalvene\nbackend cpu\nactive_space manual\nn_act 33\nn_act_elec 2",
     12, "dalvene's exact diagonalisation holds at most 64"),
    ("H2/aug-cc-pvtz", "method sotran\nactive_space manual\nn_act 33\nn_act_elec 2", 11,
     "n_act=33 gives 66 active spin-orbitals; sotran's solver holds at most 64"),
    ("H2/aug-cc-pvtz", "method harvil\nbackend cpu\nactive_space full", 11,
     "active_space full (46 orbitals) gives 92 active spin-orbitals; harvil's exact"),
    ("benzene/sto-3g", 'method harvil\nbackend cpu\nactive_space avas\navas_aos "C", "H"', 22,
     "AVAS's window of 36 orbitals gives 72 active spin-orbitals; harvil's exact "
     "diagonalisation holds at most 64 (n_act up to 32)"),
    ("benzene/sto-3g", 'method harvil\nbackend cpu\nactive_space avas\n'
     'avas_aos "C 2s", "C 2p", "H 1s"', None, None),   # 30 orbitals
    ("H2/aug-cc-pvtz", "method harvil\nbackend cpu\nactive_space manual\nn_act 32\nn_act_elec 2",
     None, None),
    ("H2/aug-cc-pvtz", "method pardine\nbackend cpu\nactive_space manual\nn_act 33\n"
     "n_act_elec 2", None, None),
    ("H2/aug-cc-pvtz", "method dalvene\nbackend cpu\nsolve_fci false\nactive_space manual\n"
     "n_act 33\nn_act_elec 2", None, None),
], ids=["vesk-cpu-basis", "vesk-openfermion-basis", "vesk-cpu-basis-66", "vesk-cpu-basis-64",
        "gpu-basis", "gpu-basis-66", "gpu-basis-64", "sotran-gpu-no-basis-limit",
        "harvil-window", "dalvene-window", "sotran-window", "harvil-full", "avas-window",
        "avas-window-30", "harvil-32", "pardine-no-limit", "dalvene-no-fci"])
def test_widths_beyond_64_spin_orbitals_are_refused_before_the_scf(tmp_path, monkeypatch,
                                                                     system, rem, line, phrase):
    import pyscf.scf

    import _fake_cupy
    from tesvar import driver
    from tesvar.core import hamiltonian
    from tesvar.input.parser import InputError

    def stop(*args, **kwargs):
        raise _PastTheChecks

    if "active_space avas" not in rem:
        monkeypatch.setattr(pyscf.scf, "RHF", stop)
    monkeypatch.setattr(hamiltonian, "_mo_integrals", stop)
    if "backend gpu" in rem:
        _fake_cupy.install(monkeypatch)  # a device, so that the basis is what is judged
    molecule, basis = SYSTEMS[system]
    path = _input(tmp_path, molecule=molecule, rem=f"basis {basis}\n{rem}")
    if line is None:
        with pytest.raises(_PastTheChecks):
            driver.run_file(path)
        return
    with pytest.raises(InputError) as err:
        driver.run_file(path)
    assert err.value.line == line and phrase in err.value.message


# --- terminals -----------------------------------------------------------------------

def test_summary_reaches_a_terminal_that_cannot_show_it_all(tmp_path):
    out = tmp_path / "result.txt"
    rem = "method harvil\nbackend cpu\nactive_space manual\nn_act 1\nn_act_elec 2"
    path = _input(tmp_path, rem=rem, name="screen.in")
    filed = _input(tmp_path, rem=rem + f"\noutput {out}", name="file.in")
    env = _env() | {"PYTHONIOENCODING": "ascii"}
    for source in (path, filed):
        proc = subprocess.run([sys.executable, "-m", "tesvar", str(source)], capture_output=True,
                              text=True, env=env, timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert "error" not in proc.stderr
    screen = subprocess.run([sys.executable, "-m", "tesvar", str(path)], capture_output=True,
                            env=env, timeout=120).stdout.decode("ascii")
    assert "downfolded energy" in screen and "?" in screen
    # the file keeps its own encoding, em dash included
    assert "\u2014" in out.read_text(encoding="utf-8")


# --- warnings ------------------------------------------------------------------------

def test_warning_is_one_line(tmp_path):
    # the registry's band folds nothing on a window without a core
    path = _input(tmp_path, rem="method harvil\nbackend cpu\nactive_space manual\n"
                                "n_act 1\nn_act_elec 2")
    proc = _tesvar(path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines() == [
        "tesvar: warning: HARVIL: no external doubles in band [0.001, 0.01) \u2014 fold is "
        "a no-op (returning bare H)."]
    assert "downfolded energy" in proc.stdout


# --- input files and molecules -------------------------------------------------------

def _endless_fifo(path):
    """A named pipe at `path` whose writer never stops until the reader leaves."""
    os.mkfifo(path)

    def feed():
        try:
            with open(path, "wb") as fifo:
                block = bytes(1 << 16)
                while True:
                    fifo.write(block)
        except OSError:
            pass  # the reader closed its end

    threading.Thread(target=feed, daemon=True).start()
    return path


@pytest.mark.parametrize("source", ["/dev/zero", "fifo"])
def test_endless_input_is_refused_after_a_bounded_read(tmp_path, source):
    # Read whole, either would grow until the memory ran out; the address-space
    # cap makes that fail fast instead of pressing on the machine.
    from tesvar.input.parser import MAX_INPUT_BYTES

    path = source if source.startswith("/") else _endless_fifo(str(tmp_path / source))
    limit = MAX_INPUT_BYTES + (2 << 30)

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    proc = subprocess.run([sys.executable, "-m", "tesvar", path], capture_output=True, text=True,
                          env=_single_threaded_env(), preexec_fn=cap, timeout=120)
    _one_line_error(proc, f"tesvar: error: {path}: not an input file: it holds more than 8 MiB")
    assert proc.stdout == ""


@pytest.mark.parametrize("extra, refused", [(0, False), (1, True)], ids=["at-bound", "beyond"])
def test_input_file_size_bound(tmp_path, extra, refused):
    from tesvar.input.parser import MAX_INPUT_BYTES, InputError, read_input

    path = tmp_path / "huge.in"
    with open(path, "wb") as handle:
        handle.truncate(MAX_INPUT_BYTES + extra)  # zeros, sparse on disk
    with pytest.raises(ValueError) as err:
        read_input(path)
    if refused:
        assert str(err.value) == (f"{path}: not an input file: it holds more than 8 MiB, "
                                  "and a keyword file holds a few KiB")
    else:  # read and parsed: its one line is no input
        assert isinstance(err.value, InputError) and err.value.line == 1


def test_byte_order_mark_is_accepted(tmp_path):
    from tesvar.input.parser import read_input

    plain = _input(tmp_path, rem="method harvil\nn_act 1", name="plain.in")
    marked = tmp_path / "marked.in"
    marked.write_bytes(b"\xef\xbb\xbf" + plain.read_bytes())
    assert read_input(marked) == read_input(plain)


def test_file_that_is_not_utf8_names_file_and_line(tmp_path):
    path = tmp_path / "latin1.in"
    path.write_bytes("$molecule\n0 1\nH 0 0 0 ! caf\u00e9\nH 0 0 0.74\n$end\n".encode("latin-1"))
    proc = _tesvar(path)
    _one_line_error(proc, f"{path}: line 3: the file is not UTF-8 text (byte 0xe9 in column 14)")


@pytest.mark.parametrize("charge, molecule, line, phrase", [
    ("3 1", H2, 2, "charge 3 leaves -1 electrons: the nuclei carry 2 protons"),
    ("2 1", H2, 2, "charge 2 leaves no electrons"),
    ("1 1", H2, 2, "charge 1 leaves 1 electron, which multiplicity 1 cannot hold"),
    ("0 1", "H 0 0 0\nH 0 0 0.74\nH 0 0 0.74\nH 0 0 2", 5,
     "atoms 2 (H) and 3 (H) are at the same position"),
    ("0 1", "H 0 0 0\nXx 0 0 0.74", 4, "unknown element 'Xx' (atom 2)"),
    ("0 1", "H 0 0 0\nQ 0 0 0.74", 4, "unknown element 'Q' (atom 2)"),
])
def test_molecule_errors_name_the_cause(tmp_path, capsys, charge, molecule, line, phrase):
    path = _input(tmp_path, charge=charge, molecule=molecule, rem="active_space full")
    assert cli.main([str(path)]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith(f"tesvar: error: {path}: line {line}: cannot build the molecule (")
    assert err.count("\n") == 1
    assert phrase in err


def test_ghost_atoms_and_numbered_labels_still_build(tmp_path):
    from types import SimpleNamespace

    from tesvar.core.hamiltonian import build_problem
    from tesvar.input.parser import read_input

    path = _input(tmp_path, molecule="H1 0 0 0\nH2 0 0 0.74\nX-H 0 0 0.74",
                  rem="active_space full")
    problem = build_problem(read_input(path))
    assert problem.n_elec == 2  # the ghost brings no electron


HUGE = "x" * 5000


@pytest.mark.parametrize("rem", ids=["method", "int", "key", "list", "basis", "output", "avas"],
                         argvalues=[
    f"active_space full\nmethod {HUGE}",
    f"active_space full\nn_act {HUGE}",
    f"active_space full\n{HUGE} 1",
    f"active_space full\ncheckpoints {HUGE}",
    f"active_space full\nbasis {HUGE}",
    f"active_space full\noutput /no/such/{HUGE}",
    f'active_space avas\navas_aos "H {HUGE}"',
])
def test_long_values_are_cut_in_messages(tmp_path, capsys, rem):
    path = _input(tmp_path, rem=rem)
    assert cli.main([str(path)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert "x" * 60 in err and "x" * 100 not in err
    assert len(err.replace(str(path), "")) < 400  # the input's own path, wherever it lies, aside

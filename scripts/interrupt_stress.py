"""Ctrl-C at random moments of many runs: does every one stop the run cleanly?

    python scripts/interrupt_stress.py [--runs 400] [--jobs 4] [--from 0.05] [--to 0.6] [INPUT]

Starts `python -m tesvar INPUT` (default: examples/lih_harvil.in, which runs far
longer than the window), sends SIGINT after a random delay and sorts each run:
- stopped: ended by SIGINT itself (status -2, 130 in a shell), standard error
  exactly "tesvar: interrupted", nothing on standard output;
- before: the interpreter's own start-up ended by it (status -2 or 1, its own
  traceback, no frame of tesvar's code past the import of the command's
  module), which happens only when it arrives before tesvar's code runs;
- anything else is a lost or misreported interrupt, shown in full.
Exits 1 if any run falls in the last group. Run from the repository root, with
tesvar importable (installed, or PYTHONPATH=src after scripts/dev-build.sh).
"""

import argparse
import collections
import concurrent.futures
import os
import random
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _watch_line():
    # the line of the command's module that installs the watch
    with open(os.path.join(ROOT, "src", "tesvar", "__main__.py"), encoding="utf-8") as handle:
        for number, text in enumerate(handle, 1):
            if "interrupts.install(" in text:
                return number
    raise RuntimeError("the command's module installs no watch")


_WATCH_LINE = _watch_line()


def _before_our_code(code, out, err):
    # Frames of tesvar's files allowed: the package's __init__, the command
    # module's first line (the import of the watch) and that module's body.
    frames = re.findall(r'File "([^"]*)", line (\d+), in (\S+)', err)
    ours = [(path, line, where) for path, line, where in frames
            if os.sep + "tesvar" + os.sep in path]
    allowed = all(os.path.basename(path) == "__init__.py"
                  or (os.path.basename(path) == "__main__.py"
                      and (where == "_started_as_the_command" or int(line) < _WATCH_LINE))
                  or (os.path.basename(path) == "interrupts.py" and where == "<module>")
                  for path, line, where in ours)
    return code in (1, -signal.SIGINT) and not out and allowed and "tesvar:" not in err


def _one(input_path, delay, timeout):
    proc = subprocess.Popen([sys.executable, "-m", "tesvar", input_path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return "hung", delay, proc.returncode, out, err
    if proc.returncode == -signal.SIGINT and err == "tesvar: interrupted\n" and not out:
        kind = "stopped"
    elif _before_our_code(proc.returncode, out, err):
        kind = "before"
    else:
        kind = "lost"
    return kind, delay, proc.returncode, out, err


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", nargs="?", default=os.path.join(ROOT, "examples",
                                                                 "lih_harvil.in"))
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--from", dest="lo", type=float, default=0.05)
    parser.add_argument("--to", dest="hi", type=float, default=0.6)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    delays = [rng.uniform(args.lo, args.hi) for _ in range(args.runs)]
    counts = collections.Counter()
    failures = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for kind, delay, code, out, err in pool.map(
                lambda d: _one(args.input, d, args.timeout), delays):
            counts[kind] += 1
            if kind != "stopped":
                failures.append((kind, delay, code, out, err))
    for kind, delay, code, out, err in failures:
        print(f"--- {kind} after {delay:.3f} s: status {code}")
        print(f"stdout: {out[:600]!r}")
        print(f"stderr: {err[:1500]!r}")
    print(" ".join(f"{kind} {counts[kind]}" for kind in ("stopped", "before", "lost", "hung")),
          f"of {args.runs} (SIGINT {args.lo}-{args.hi} s after launch, {args.jobs} at a time)")
    return 1 if counts["lost"] or counts["hung"] else 0


if __name__ == "__main__":
    sys.exit(main())

"""What the benchmark scripts share: import paths, timers and report writing.

The scripts run as `python3 bench/<script>.py`, so this module, beside them, is
importable before anything else; they import it first.
"""

from __future__ import annotations

import os
import statistics
import sys
import time
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def use_tree(*folders: str) -> None:
    """Put the working tree's folders (default src and tests) first on sys.path,
    once each, so a script runs the tree without installing it and reaches the
    test problems."""
    for name in reversed(folders or ("src", "tests")):
        path = str(ROOT / name)
        if path not in sys.path:
            sys.path.insert(0, path)


def set_threads(threads="1") -> None:
    """Thread count of the BLAS and OpenMP pools. They read it when NumPy and
    PySCF load, so call this before importing them."""
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(threads)


def timed(fn, *args, **kw):
    """(result, seconds) of one call."""
    t0 = time.perf_counter()
    out = fn(*args, **kw)
    return out, time.perf_counter() - t0


def best_time(fn, repeat):
    """(fastest seconds, last result) over `repeat` calls."""
    best, out = float("inf"), None
    for _ in range(repeat):
        out, seconds = timed(fn)
        best = min(best, seconds)
    return best, out


def median_time(fn, repeat, warm_up=True):
    """(median seconds, last result) over `repeat` calls, after one untimed
    call unless warm_up is False."""
    if warm_up:
        fn()
    times, out = [], None
    for _ in range(repeat):
        out, seconds = timed(fn)
        times.append(seconds)
    return statistics.median(times), out


class Clock:
    """Seconds spent in, and number of calls to, the callables it wraps, by label."""

    def __init__(self):
        self.spent = defaultdict(float)
        self.calls = defaultdict(int)

    def wrap(self, label, fn):
        def clocked(*args, **kw):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kw)
            finally:
                self.spent[label] += time.perf_counter() - t0
                self.calls[label] += 1
        return clocked


def write_report(path, text) -> None:
    """Writes a report page (UTF-8: the pages use Greek letters and units)."""
    Path(path).write_text(text, encoding="utf-8")


def kept_notes(path) -> str:
    """The hand-written "## Notes" section of an earlier report at `path`, to be
    kept when the report is rewritten; "" when there is none."""
    path = Path(path)
    if not path.exists():
        return ""
    text = path.read_text(encoding="utf-8")
    at = text.find("\n## Notes")
    return "" if at < 0 else text[at:]

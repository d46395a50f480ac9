"""Command line: ``tesvar INPUT``."""

from __future__ import annotations

import argparse
import sys

from tesvar import driver

# Failures that describe the input or the installation rather than a bug:
# reported as one line, without a traceback. Anything else is a bug and keeps
# its traceback.
_USER_ERRORS = (ValueError, OSError, ImportError, RuntimeError, NotImplementedError)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tesvar",
        description="Downfold a molecular Hamiltonian onto an active space and solve it.")
    parser.add_argument("input", help="input file with $molecule and $rem blocks")
    return parser


def main(argv=None) -> int:
    """Run the calculation of one input file; 0 on success, 1 on failure."""
    args = _parser().parse_args(argv)
    try:
        driver.run_file(args.input)
    except _USER_ERRORS as exc:
        print(f"tesvar: error: {_describe(exc)}", file=sys.stderr)
        return 1
    return 0


def _describe(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.filename:
        text = f"{exc.filename}: {exc.strerror or exc}"
    else:
        text = str(exc) or type(exc).__name__
    # Library messages may span lines; the report stays one line.
    return " ".join(part.strip() for part in text.splitlines() if part.strip())

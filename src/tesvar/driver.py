"""Run one calculation: input record -> problem -> method on a backend -> output."""

from __future__ import annotations

import os
import sys

from tesvar import registry


class OutputError(OSError):
    """The result could not be delivered to the ``output`` path."""


def check_output_path(output, source=None) -> None:
    """Refuse an ``output`` path that could not receive the result.

    Checked before the calculation so that a long run is not lost to a typo:
    the path must not be a folder, its folder must exist, and it must not be
    the input file ``source`` itself.
    """
    if not isinstance(output, str) or not output:
        return  # printed to standard output, or refused by the writer
    shown = _clip(output)
    if os.path.isdir(output):
        raise OutputError(f"output {shown!r} is a folder, not a file")
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        raise OutputError(f"output {shown!r}: folder {_clip(folder)!r} does not exist")
    if source is not None and os.path.exists(output) and os.path.exists(source) \
            and os.path.samefile(output, source):
        raise OutputError(f"output {shown!r} is the input file; choose another path")


def run_calculation(calc, source=None):
    """Run ``calc`` (a calculation record), write its result and return it.

    ``source`` is the input file's path, when there is one, so that the result
    never overwrites it.
    """
    from tesvar.core.hamiltonian import build_problem
    from tesvar.output.writer import format_result, write_result

    output = calc.rem.get("output")
    check_output_path(output, source)
    # Resolve the names first so a bad choice fails before the expensive build.
    method = registry.make_method(calc)
    backend = registry.make_backend(calc.backend)
    problem = build_problem(calc)
    result = method.run(problem, backend)
    try:
        write_result(result, calc.rem)
    except OSError as exc:
        # The calculation is done: show its summary rather than lose it.
        print(format_result(result), file=sys.stdout, flush=True)
        reason = exc.strerror or str(exc)
        raise OutputError(f"cannot write output {_clip(str(output))!r} ({reason}); "
                          "the summary was printed to standard output instead") from exc
    return result


def run_file(path):
    """Parse the input file at ``path`` and run it."""
    from tesvar.input.parser import read_input

    return run_calculation(read_input(path), source=path)


def _clip(text: str, limit: int = 80) -> str:
    return text if len(text) <= limit else text[:limit - 3] + "..."

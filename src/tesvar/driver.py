"""Run one calculation: input record -> problem -> method on a backend -> output."""

from __future__ import annotations

import os
import sys
import tempfile

from tesvar import interrupts, registry
from tesvar._text import clip as _clip


class OutputError(OSError):
    """The result could not be delivered to the ``output`` path."""


def check_output_path(output, source=None) -> None:
    """Refuse an ``output`` path that could not receive the result.

    Checked before the calculation so that a long run is not lost to a typo
    or a permission: the path must not be a folder or name one (a final "/"),
    its folder must exist, it must not be the input file ``source`` itself,
    and it must be open for writing. The check neither truncates an existing
    file nor leaves a new one behind.
    """
    if not isinstance(output, str) or not output:
        return  # printed to standard output, or refused by the writer
    shown = _clip(output)
    if os.path.isdir(output):
        raise OutputError(f"output {shown!r} is a folder, not a file")
    if output.endswith("/"):
        # The write would refuse it only after the calculation.
        raise OutputError(f"output {shown!r} ends in '/', so it names a folder, not a file")
    if os.path.basename(output) in (".", ".."):
        raise OutputError(f"output {shown!r} names a folder, not a file")
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        if os.path.exists(folder):
            raise OutputError(f"output {shown!r}: {_clip(folder)!r} is not a folder")
        raise OutputError(f"output {shown!r}: folder {_clip(folder)!r} does not exist")
    if source is not None and os.path.exists(output) and os.path.exists(source) \
            and os.path.samefile(output, source):
        raise OutputError(f"output {shown!r} is the input file; choose another path")
    try:
        _probe_writable(output)
    except OSError as exc:
        raise OutputError(f"cannot write output {shown!r} ({exc.strerror or exc}); "
                          "nothing was run") from exc


def _probe_writable(output: str) -> None:
    # An existing file is opened for appending, which changes nothing; a new
    # one is stood in for by an unnamed scratch file in its folder, gone once
    # closed. Devices and pipes are left to the write itself (opening a pipe
    # blocks). A symbolic link is followed, as the write will follow it.
    target = os.path.realpath(output)
    if os.path.isfile(target):
        os.close(os.open(target, os.O_WRONLY | os.O_APPEND))
    elif not os.path.exists(target):
        with tempfile.TemporaryFile(dir=os.path.dirname(target)):
            pass


def run_calculation(calc, source=None):
    """Run ``calc`` (a calculation record), write its result and return it.

    ``source`` is the input file's path, when there is one, so that the result
    never overwrites it.
    """
    from tesvar.core.hamiltonian import build_problem
    from tesvar.output.writer import format_result, write_result

    output = calc.rem.get("output")
    if not output and sys.stdout is None:
        # Started with standard output closed (`>&-`): the summary would go
        # nowhere while the run reports success.
        raise OutputError("standard output is closed: name a file with the output keyword")
    check_output_path(output, source)
    # Resolve the names first so a bad choice fails before the expensive build.
    method = registry.make_method(calc)
    backend = registry.make_backend(calc.backend)
    problem = build_problem(calc)
    result = method.run(problem, backend)
    # A run whose Ctrl-C was swallowed on the way shows no result. The writer
    # asks again at its commit point, just before the result is out; from
    # there on the run is done.
    interrupts.stop_if_requested()
    try:
        write_result(result, calc.rem)
        if not output:
            # Handed over only once it is out of the buffer: a reader that is
            # gone shows here, not after the run has reported success.
            flush = getattr(sys.stdout, "flush", None)
            if flush is not None:
                flush()
    except OSError as exc:
        if not output:
            # Nothing to fall back on, and nothing more is tried on it.
            raise OutputError("the summary could not be written to standard output: "
                              f"{_stream_failure(exc)}") from exc
        # The calculation is done: show it rather than lose it, in full
        # precision when a JSON document was asked for. (Rendering that
        # document passes the writer's commit point already.)
        document = _json_text(result) if str(output).endswith(".json") else None
        text = format_result(result) if document is None else document
        what = "summary" if document is None else "JSON document"
        reason = exc.strerror or str(exc)
        interrupts.commit()
        try:
            if sys.stdout is None:
                raise ValueError("standard output is closed")
            print(text, file=sys.stdout, flush=True)
        except (OSError, ValueError) as second:
            raise OutputError(f"cannot write output {_clip(str(output))!r} ({reason}), "
                              f"nor the {what} to standard output "
                              f"({_stream_failure(second)})") from exc
        raise OutputError(f"cannot write output {_clip(str(output))!r} ({reason}); "
                          f"the {what} was printed to standard output instead") from exc
    return result


def _stream_failure(exc):
    # A pipe whose reader has exited (`| head`) is the usual cause.
    if isinstance(exc, BrokenPipeError):
        return "it was closed"
    if isinstance(exc, ValueError):
        return "it is closed"
    return exc.strerror or str(exc)


def _json_text(result):
    """The JSON document the writer makes of ``result``, or None if it cannot."""
    from tesvar.output.writer import write_result

    try:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "result.json")
            write_result(result, {"output": path})
            with open(path, encoding="utf-8") as handle:
                return handle.read()
    except (OSError, ValueError):
        return None


def run_file(path):
    """Parse the input file at ``path`` and run it.

    An input that parses but describes no problem these methods can solve is
    reported with the line of the entry at fault, where it has one.
    """
    from tesvar.core.hamiltonian import ProblemError
    from tesvar.input.parser import InputError, read_input_located

    calc, where = read_input_located(path)
    try:
        return run_calculation(calc, source=path)
    except ProblemError as exc:
        lines = [where[entry] for entry in exc.about if entry in where]
        if not lines:
            raise
        raise InputError(lines[0], str(exc), source=os.fspath(path)) from exc

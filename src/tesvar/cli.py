"""Command line: ``tesvar INPUT``."""

# Nothing but `sys`: everything else is imported inside the interrupt
# handling of main and entry, so that Ctrl-C during start-up stops as quietly
# as later on. The window before it is the import of this module.
import sys

# Failures that describe the input or the installation rather than a bug:
# reported as one line, without a traceback. Anything else is a bug and keeps
# its traceback.
_USER_ERRORS = (ValueError, OSError, ImportError, RuntimeError, NotImplementedError)

# The shell's status for a run stopped by SIGINT (128 + 2).
EXIT_INTERRUPTED = 130


def __getattr__(name):
    # `cli.driver` names the driver module, loaded only when first asked for.
    if name == "driver":
        from tesvar import driver
        return driver
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _parser():
    import argparse

    parser = argparse.ArgumentParser(
        prog="tesvar",
        description="Downfold a molecular Hamiltonian onto an active space and solve it.")
    parser.add_argument("input", help="input file with $molecule and $rem blocks")
    return parser


def main(argv=None) -> int:
    """Run the calculation of one input file; 0 on success, 1 on failure, 130 on Ctrl-C."""
    try:
        import warnings

        from tesvar import driver

        args = _parser().parse_args(argv)
        _show_what_the_terminal_can(sys.stdout)
        with warnings.catch_warnings():
            warnings.showwarning = _show_warning
            driver.run_file(args.input)
    except KeyboardInterrupt:
        print("tesvar: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except _USER_ERRORS as exc:
        if _caused_by_interrupt(exc):
            # e.g. Ctrl-C while an extension module loads: its import fails
            # with "initialization failed", but the user asked to stop
            print("tesvar: interrupted", file=sys.stderr)
            return EXIT_INTERRUPTED
        print(f"tesvar: error: {_describe(exc)}", file=sys.stderr)
        return 1
    except MemoryError as exc:
        # A calculation too large for this machine, not a bug: one line, as
        # for the other failures, never a traceback.
        print(f"tesvar: error: {_describe_memory(exc)}", file=sys.stderr)
        return 1
    return 0


def entry() -> None:
    """The ``tesvar`` command: exits with the status of ``main``."""
    try:
        code = main()
    except KeyboardInterrupt:
        # struck before main's own handling began, or while it reported
        print("tesvar: interrupted", file=sys.stderr)
        code = EXIT_INTERRUPTED
    if code == EXIT_INTERRUPTED:
        # An interrupt that struck while the libraries ran code from strings
        # (namedtuple, dataclass) leaves the interpreter marked to end itself
        # by SIGINT at exit, even though it was handled here; end now so the
        # status stays 130.
        import os

        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(code)
    sys.exit(code)


def _caused_by_interrupt(exc: BaseException) -> bool:
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, KeyboardInterrupt):
            return True
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return False


def _show_what_the_terminal_can(stream) -> None:
    # The summary holds an em dash; a stream whose encoding lacks it shows a
    # stand-in rather than losing the result. Files keep their own encoding.
    try:
        "\u2014".encode(stream.encoding or "ascii")
    except (LookupError, UnicodeEncodeError):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="replace")
    except AttributeError:
        pass  # a stand-in stream without an encoding


def _show_warning(message, category, filename, lineno, file=None, line=None):
    # A user needs the message, not the source line that raised it.
    stream = sys.stderr if file is None else file
    try:
        print(f"tesvar: warning: {_one_line(str(message))}", file=stream)
    except OSError:
        pass  # a closed stream must not turn a warning into a failure


def _describe(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.filename:
        text = f"{exc.filename}: {exc.strerror or exc}"
    else:
        text = str(exc) or type(exc).__name__
    return _one_line(text)


def _describe_memory(exc: MemoryError) -> str:
    # The allocator's own text (often just "std::bad_alloc", or nothing)
    # does not say what happened.
    text = _one_line(str(exc))
    return f"out of memory: {text}" if text else "out of memory"


def _one_line(text: str) -> str:
    # Library messages may span lines; the report stays one line.
    return " ".join(part.strip() for part in text.splitlines() if part.strip())

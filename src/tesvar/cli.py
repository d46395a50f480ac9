"""Command line: ``tesvar INPUT``."""

# Nothing but `sys`: everything else is imported inside the interrupt
# handling of main and entry, so that Ctrl-C during start-up stops as quietly
# as later on (tesvar.interrupts holds the rules; the command's module,
# tesvar.__main__, installs them before it imports this one). `_thread` is
# built in, as `sys` is.
import _thread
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
        from tesvar import interrupts

        with interrupts.watching() as watch:
            return _run(argv, watch)
    except KeyboardInterrupt:
        # struck before the watch was up, or while the run reported
        return _interrupted()


def _run(argv, watch) -> int:
    try:
        from tesvar import driver

        args = _parser().parse_args(argv)
        _show_what_the_terminal_can(sys.stdout)
        with _RunWarnings():
            driver.run_file(args.input)
        # an interrupt swallowed on the way still ends the run as one
        watch.stop_if_requested()
    except BaseException as exc:
        # Once the user asked to stop, whatever the interrupt turned into (an
        # import that "failed", a library's confused error) is the stop.
        if watch.requested or _caused_by_interrupt(exc):
            return _interrupted()
        if isinstance(exc, _USER_ERRORS):
            _tell(f"tesvar: error: {_describe(exc)}")
            return 1
        if isinstance(exc, MemoryError):
            # A calculation too large for this machine, not a bug: one line, as
            # for the other failures, never a traceback.
            _tell(f"tesvar: error: {_describe_memory(exc)}")
            return 1
        raise
    return 0


def entry() -> None:
    """The ``tesvar`` command: ends the process with the status of ``main``."""
    try:
        # Installed by the command's module when it started the process
        # (start-up held back until now), or else here.
        from tesvar import interrupts

        interrupts.install().started()
        code = main()
        # The run is over; a Ctrl-C while the process ends changes nothing.
        interrupts.quiet()
    except KeyboardInterrupt:
        code = _interrupted()
    _end_process(code)


def _end_process(code: int) -> None:
    # The run is over and a Ctrl-C is only remembered from here on. The
    # interpreter's own teardown would put SIGINT back to its default first,
    # so that a Ctrl-C during it would turn a finished run into a killed one:
    # what the run made (its objects' scratch files, exit handlers) goes now,
    # and the process ends without that teardown. An interrupted run ends by
    # SIGINT itself, as a shell expects of a program that stopped for it (a
    # loop of runs then stops too); a run started with SIGINT ignored keeps
    # ignoring it and exits with the status instead.
    import atexit
    import gc
    import os

    interrupts = sys.modules.get("tesvar.interrupts")
    ignoring = interrupts is not None and interrupts.ignores_ctrl_c()
    gc.collect()
    atexit._run_exitfuncs()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass  # a closed stream or none at all: nothing more to show
    if code == EXIT_INTERRUPTED and not ignoring:
        import _signal

        _signal.signal(_signal.SIGINT, _signal.SIG_DFL)
        _signal.raise_signal(_signal.SIGINT)
    os._exit(code)


def _interrupted() -> int:
    # Quiet first, so that a further Ctrl-C cannot break into the report.
    # Looked up, not imported: an import here could itself be interrupted.
    interrupts = sys.modules.get("tesvar.interrupts")
    if interrupts is not None:
        interrupts.quiet()
    _tell("tesvar: interrupted")
    return EXIT_INTERRUPTED


def _tell(line: str, stream=None) -> None:
    # One line of ours on standard error (or the stream given), or nowhere:
    # with standard error closed, print would send it to standard output,
    # which may be the user's result file; a stream that is gone (a pipe's
    # reader that died with the same Ctrl-C, `| tee`) changes nothing about
    # how the run ends.
    stream = sys.stderr if stream is None else stream
    if stream is None:
        return
    try:
        print(line, file=stream, flush=True)
    except (OSError, ValueError, AttributeError):
        pass  # closed, or its reader is gone: the status still tells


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


class _RunWarnings:
    """The warning display and filters of the runs in progress.

    The warnings module's settings belong to the process, while runs may go
    on in several threads at once: saved and restored by each run (as
    warnings.catch_warnings does), two overlapping runs would leave the host
    with what the first of them put in. The first run to start saves the
    host's settings and puts in the runs' own; the last to end puts the host's
    back. Meanwhile only warnings raised in a run's thread show as the
    command's; any other thread's go to the host's display.
    """

    _lock = _thread.allocate_lock()
    _threads = {}  # thread id -> depth of runs in progress there
    _host = None  # (filters, showwarning) as the host had them

    def __enter__(self):
        import warnings

        cls = type(self)
        with cls._lock:
            if not cls._threads:
                cls._host = (warnings.filters, warnings.showwarning)
                warnings.filters = warnings.filters[:]
                warnings._filters_mutated()
                warnings.showwarning = _show_warning
            me = _thread.get_ident()
            cls._threads[me] = cls._threads.get(me, 0) + 1
        return self

    def __exit__(self, *exc):
        import warnings

        cls = type(self)
        with cls._lock:
            me = _thread.get_ident()
            cls._threads[me] -= 1
            if not cls._threads[me]:
                del cls._threads[me]
            if not cls._threads:
                filters, shown = cls._host
                cls._host = None
                warnings.filters = filters
                warnings._filters_mutated()
                # A display the host put in meanwhile stays.
                if warnings.showwarning is _show_warning:
                    warnings.showwarning = shown
        return False

    @classmethod
    def host_display(cls, thread_id):
        """The host's display when ``thread_id`` runs no run, else None."""
        host = cls._host
        if host is None or thread_id in cls._threads:
            return None
        return host[1]


def _show_warning(message, category, filename, lineno, file=None, line=None):
    shown = _RunWarnings.host_display(_thread.get_ident())
    if shown is not None and shown is not _show_warning:
        # the host's own warning, from a thread that runs no run
        return shown(message, category, filename, lineno, file, line)
    # A user needs the message, not the source line that raised it. After
    # Ctrl-C the one line the user sees is the interruption.
    interrupts = sys.modules.get("tesvar.interrupts")
    if interrupts is not None and interrupts.requested():
        return
    _tell(f"tesvar: warning: {_one_line(str(message))}", file)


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

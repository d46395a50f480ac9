"""Ctrl-C during a command-line run: remembered, never lost, never half-delivered.

Python turns SIGINT into a KeyboardInterrupt at whatever line runs next, and
some of those places cannot pass it on: a finaliser or a weakref callback
(the interpreter reports it as "Exception ignored" and goes on), a C
extension's module initialisation (which may drop it or report a broken
install). While a run is watched:

- every SIGINT is remembered as well as raised, so a run whose interrupt was
  swallowed still stops at the next check (`stop_if_requested`, called before
  any result is shown or written) and reports an interruption, not whatever
  error the swallowed interrupt led to;
- while an ``import`` statement runs, the interrupt is held back and raised
  once the outermost import has finished, so no module is left half loaded;
  the command's start-up (from the first line of its module until its entry
  function is inside its own handling) holds it back the same way;
- an interrupt that a finaliser or callback swallowed (the interpreter's
  "Exception ignored") is delivered again, and that report is not shown;
- the result is delivered at one commit point (`commit`, called by the writer
  just before the new file replaces the old one, or before the summary is
  printed): a SIGINT up to there stops the run and leaves the previous file,
  one after it finds the run done;
- once the run is done or reports its interruption, later SIGINTs are only
  remembered.

Signal handlers belong to the main thread: a run called from another thread
is not watched, and leaves the process's handling as it found it.
"""

# Built-in modules only, all loaded before any code of ours runs: the
# command's module imports this one first, before its watch is up, and `signal`
# would load `enum` and more in that window.
import _signal as signal
import _thread
import builtins
import sys

# The watch of the run in progress, if any: signal handlers are per process.
_active = None


class InterruptWatch:
    """SIGINT handling for the length of one run (see the module's notes)."""

    def __init__(self, starting=False):
        self.requested = False  # a SIGINT arrived since the watch began
        self._imports = 0  # depth of import statements in progress
        self._starting = starting  # the command is still loading: hold back
        self._held = False  # a SIGINT arrived while held back
        self._quiet = False  # the run is reporting its end: record only
        self._saved = None  # SIGINT handler, __import__ and unraisablehook before
        self._main = _thread.get_ident()  # the thread that signal handlers run in
        self._closed = False  # taken down: nothing is delivered again any more
        self._closing = _thread.allocate_lock()  # orders re-delivery and taking down

    # --- installing -------------------------------------------------------------

    def install(self):
        self._saved = (signal.getsignal(signal.SIGINT), builtins.__import__,
                       sys.unraisablehook)
        if self._saved[0] is signal.SIG_IGN:
            # Started to ignore Ctrl-C (nohup, `cmd &` in a script): it stays
            # ignored, and there is nothing to watch. Setting it again changes
            # nothing but fails, as installing does, outside the main thread.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            return
        # The handler first: it is the step that can fail (outside the main
        # thread), and then nothing else has changed.
        signal.signal(signal.SIGINT, self._on_sigint)
        builtins.__import__ = self._import
        sys.unraisablehook = self._unraisable

    def uninstall(self):
        handler, importer, hook = self._saved
        if handler is signal.SIG_IGN:
            return
        with self._closing:
            self._closed = True
        # An interrupt delivered again before that is pending now; it reaches
        # this watch's handler (which only records it) on the call below, not
        # the caller's once it is back.
        _let_pending_signals_run()
        signal.signal(signal.SIGINT, handler)
        builtins.__import__ = importer
        sys.unraisablehook = hook

    def ignores_ctrl_c(self):
        """Whether the process was started with SIGINT ignored."""
        return self._saved is not None and self._saved[0] is signal.SIG_IGN

    # --- what the run asks ----------------------------------------------------------

    def stop_if_requested(self):
        """Raise KeyboardInterrupt if a SIGINT arrived, even one swallowed since."""
        if self.requested and not self._quiet:
            raise KeyboardInterrupt

    def started(self):
        """The command can act on an interrupt now: one held back during its
        start-up is raised here."""
        self._starting = False
        self._release()

    def quiet(self):
        """From now on a SIGINT is only remembered: the run is already ending."""
        self._quiet = True

    def commit(self):
        """The result is about to be delivered: raise KeyboardInterrupt if a
        SIGINT arrived (one still pending runs its handler on the way in), and
        from then on the run is done, so later SIGINTs are only remembered."""
        self.stop_if_requested()
        self._quiet = True

    # --- the hooks --------------------------------------------------------------------

    def _on_sigint(self, signum, frame):
        if self._quiet or self._closed:
            return  # the run is done, reporting its end, or over
        self.requested = True
        if self._imports or self._starting:
            self._held = True
            return
        if _inside_unraisable_hook(frame):
            # raised here it would only be swallowed once more
            self._deliver_again()
            return
        raise KeyboardInterrupt

    def _import(self, *args, **kwargs):
        if _thread.get_ident() != self._main:
            return self._saved[1](*args, **kwargs)
        self._imports += 1
        try:
            return self._saved[1](*args, **kwargs)
        finally:
            self._imports -= 1
            self._release()

    def _release(self):
        if not self._imports and not self._starting and self._held:
            self._held = False
            if not self._quiet:
                raise KeyboardInterrupt

    def _unraisable(self, unraisable):
        if not self.requested:
            self._saved[2](unraisable)
            return
        # A finaliser or callback that ran into the interrupt: the stop is what
        # the user sees, not that noise. It swallowed the interrupt: ask again.
        if isinstance(unraisable.exc_value, KeyboardInterrupt) and not self._quiet:
            self._deliver_again()

    def _deliver_again(self):
        # From a thread of its own: it can take the interpreter only once this
        # thread lets go, which is after the hook has returned, so the handler
        # then raises in the code the finaliser interrupted. Should it still
        # find a hook running, it asks again the same way.
        try:
            _thread.start_new_thread(self._interrupt_main, ())
        except RuntimeError:
            pass  # the interpreter is shutting down: nothing left to stop

    def _interrupt_main(self):
        # Never once the watch is down: the caller's own handler would get it.
        with self._closing:
            if not self._closed:
                _thread.interrupt_main(signal.SIGINT)


_HOOK_CODE = InterruptWatch._unraisable.__code__


def _inside_unraisable_hook(frame):
    while frame is not None:
        if frame.f_code is _HOOK_CODE:
            return True
        frame = frame.f_back
    return False


def _let_pending_signals_run():
    # Calling a Python function is enough: the interpreter runs the handlers
    # of pending signals when a function starts.
    pass


def install(starting=False):
    """The watch of the run in progress, made and installed if there is none.

    The command's module installs it on its first line, ``starting``: every
    SIGINT is held back until the command calls `started`. The watch stays
    until the process ends. Only the main thread can install one: elsewhere
    ValueError, and nothing has changed.
    """
    global _active
    if _active is None:
        watch = InterruptWatch(starting)
        watch.install()
        _active = watch
    elif _active._main != _thread.get_ident():
        raise ValueError("the interrupt watch belongs to the main thread")
    return _active


def _watch_of_this_thread():
    # The watch belongs to the main thread's run: a run in another thread
    # neither reads nor changes it.
    if _active is not None and _active._main == _thread.get_ident():
        return _active
    return None


class watching:
    """Context manager for one run called in-process: the watch already
    installed, or one installed for the run and taken down after it. From a
    thread other than the main one the run is not watched: its watch only
    answers the run's questions, and nothing in the process changes, the
    watch of a run in the main thread included."""

    def __enter__(self):
        self._own = False
        if _active is not None:
            return _watch_of_this_thread() or InterruptWatch()
        try:
            watch = install()
        except ValueError:
            # "signal only works in main thread": install() changed nothing
            return InterruptWatch()
        self._own = True
        return watch

    def __exit__(self, *exc):
        global _active
        if self._own:
            watch, _active = _active, None
            watch.uninstall()
        return False


def requested():
    """Whether the run in progress in this thread was interrupted."""
    watch = _watch_of_this_thread()
    return watch is not None and watch.requested


def ignores_ctrl_c():
    """Whether the run in progress was started with SIGINT ignored."""
    watch = _watch_of_this_thread()
    return watch is not None and watch.ignores_ctrl_c()


def quiet():
    """The run in progress is ending: later SIGINTs are only remembered."""
    watch = _watch_of_this_thread()
    if watch is not None:
        watch.quiet()


def commit():
    """The result of the run in progress is about to be delivered: the last
    point where a SIGINT stops it (see `InterruptWatch.commit`). Outside a
    watched run it does nothing."""
    watch = _watch_of_this_thread()
    if watch is not None:
        watch.commit()


def stop_if_requested():
    """Raise KeyboardInterrupt if the run in progress was interrupted.

    Called before a result is shown or written. Outside a watched run it does
    nothing: a library caller's own handling of Ctrl-C is left alone.
    """
    watch = _watch_of_this_thread()
    if watch is not None:
        watch.stop_if_requested()

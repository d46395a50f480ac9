"""Child processes that a test stops with SIGINT."""

import signal
import subprocess


def _sigint_at_default():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def popen_interruptible(args, **kwargs):
    """subprocess.Popen whose child takes SIGINT at its default.

    A launcher that ignores SIGINT (nohup, `cmd &` in a script, some CI
    runners) passes that on to every child, and an interpreter started so
    never raises KeyboardInterrupt: the test would wait for a run that cannot
    be stopped.
    """
    return subprocess.Popen(args, preexec_fn=_sigint_at_default, **kwargs)

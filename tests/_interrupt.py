"""Child processes that a test stops with SIGINT."""

import signal
import subprocess


def popen_interruptible(args, *, closed=(), **kwargs):
    """subprocess.Popen whose child takes SIGINT at its default, and starts
    with the descriptors ``closed`` closed (as `2>&-` leaves them).

    A launcher that ignores SIGINT (nohup, `cmd &` in a script, some CI
    runners) passes that on to every child, and an interpreter started so
    never raises KeyboardInterrupt: the test would wait for a run that cannot
    be stopped.
    """
    import os

    def prepare():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        for fd in closed:
            os.close(fd)

    return subprocess.Popen(args, preexec_fn=prepare, **kwargs)


def command_script(folder, *, before_entry=""):
    """A script named ``tesvar`` that starts the command as the one pip writes
    does (import, then entry()), telling the test on stdout once the command's
    module has loaded. ``before_entry`` is run between the two."""
    script = folder / "tesvar"
    script.write_text("import os, sys\n"
                      "from tesvar.__main__ import entry\n"
                      "os.write(1, b'started\\n')\n"
                      f"{before_entry}\n"
                      "sys.exit(entry())\n")
    return str(script)


def sigint_when(ready, then):
    """Start a thread that, once ``ready()`` holds, sends a real SIGINT to the
    process (to itself, so the main thread's system call, if any, goes on
    undisturbed) and then calls ``then()``.

    Used with a main thread that waits inside native code until ``then`` lets
    it go: the signal arrives during that C call and stays pending until the
    interpreter next runs Python code, as a Ctrl-C during a C call does.
    ``ready`` must not hold before the main thread is on its way there.
    """
    import threading
    import time

    def run():
        deadline = time.monotonic() + 120
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.001)
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)
        then()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def native_wait(passes=0):
    """A callable implemented in C that returns at once for its first
    ``passes`` calls and then waits until ``go()`` is called, and ``go``: a
    stand-in for a function that native code calls, during which no Python
    line runs."""
    import queue

    gate = queue.SimpleQueue()
    for _ in range(passes):
        gate.put(True)

    def go():
        for _ in range(4):
            gate.put(True)

    return gate.get, go

"""``python -m tesvar INPUT``, and the ``tesvar`` command's entry point."""

import sys


def _started_as_the_command():
    # `python -m tesvar` runs this module as __main__; the `tesvar` script
    # that pip writes imports it from its own first lines, before it calls
    # entry(). Anything else that imports this module (documentation tools,
    # package walkers, a caller of entry() of its own) is left as it was.
    if __name__ == "__main__":
        return True
    script = getattr(sys.modules.get("__main__"), "__file__", None) or ""
    name = script.replace("\\", "/").rpartition("/")[2].lower()
    return name in ("tesvar", "tesvar-script.py", "tesvar.exe")


# First of all, when the command starts: from here on no Ctrl-C is lost; it
# is held back until entry() is inside its own handling. tesvar.interrupts
# loads only built-in modules.
from tesvar import interrupts  # noqa: E402

if _started_as_the_command():
    interrupts.install(starting=True)

from tesvar.cli import entry  # noqa: E402

if __name__ == "__main__":
    entry()

"""``python -m tesvar INPUT``, and the ``tesvar`` command's entry point."""

# First of all: from here on no Ctrl-C is lost; it is held back until entry()
# is inside its own handling. tesvar.interrupts loads only built-in modules.
from tesvar import interrupts

interrupts.install(starting=True)

from tesvar.cli import entry  # noqa: E402

if __name__ == "__main__":
    entry()

"""``python -m tesvar INPUT``."""

from tesvar.cli import entry

if __name__ == "__main__":
    entry()

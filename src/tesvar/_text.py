"""How much of the user's text an error message echoes back."""

from __future__ import annotations

# Longest piece of the user's text echoed in a message; longer ones are cut,
# so that a stray megabyte on one input line does not flood the terminal.
ECHO_LIMIT = 80


def clip(text: str, limit: int = ECHO_LIMIT) -> str:
    """``text`` cut to about ``limit`` characters for an error message."""
    return text if len(text) <= limit else text[:limit - 3] + "..."

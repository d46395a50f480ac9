#!/usr/bin/env python3
"""Write docs/keywords.md, the keyword reference, from the registry.

    PYTHONPATH=src python3 scripts/keyword_table.py           # rewrite the file
    PYTHONPATH=src python3 scripts/keyword_table.py --check   # exit 1 if stale
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

DOC = Path(__file__).resolve().parent.parent / "docs" / "keywords.md"


def _cell(text: str) -> str:
    # A bare "|" would end the table cell.
    return text.replace("|", "\\|")


def _code(value) -> str:
    return f"`{value!r}`"


def _range(lo, hi) -> str:
    return f"{lo}" if lo == hi else f"{lo} to {hi}"


def _allowed(kw, ranges, range_if, float_minima) -> str:
    if kw.allowed is not None:
        return ", ".join(_code(v) for v in kw.allowed)
    if kw.name in ranges:
        text = ("each " if kw.dtype == "int_list" else "") + _range(*ranges[kw.name])
        switch = range_if.get(kw.name)
        return text if switch is None else f"{text} when `{switch}` is true"
    if kw.name in float_minima:
        return f"at least {float_minima[kw.name]:g}"
    return "any"


def _help(kw, notes) -> str:
    # The help texts are the registry's own; a note says what this program
    # does with the keyword where the help would promise more.
    note = notes.get(kw.name)
    return _cell(kw.help if note is None else f"{kw.help}<br>**Note:** {note}")


def _row(cells) -> str:
    return "| " + " | ".join(cells) + " |"


def render(keywords=None, notes=None, ranges=None, range_if=None, undeclared=None,
           float_minima=None) -> str:
    if keywords is None:
        from tesvar.input.keywords import KEYWORDS as keywords
    if notes is None:
        from tesvar.input.keywords import _NOTES as notes
    if ranges is None:
        from tesvar.input.keywords import _INT_RANGES as ranges
    if range_if is None:
        from tesvar.input.keywords import _RANGE_IF as range_if
    if undeclared is None:
        from tesvar.input.keywords import _UNDECLARED as undeclared
    if float_minima is None:
        from tesvar.input.keywords import _FLOAT_MINIMA as float_minima
    lines = [
        "# Input keywords",
        "",
        "Every keyword of a `$rem` block, in declaration order. An empty value gives the",
        "default. Generated from `tesvar.input.keywords.KEYWORDS` by",
        "`scripts/keyword_table.py`; do not edit by hand.",
        "",
        "`backend gpu` needs CuPy and an NVIDIA GPU with a CUDA driver. CuPy is not installed",
        "with tesvar (install the CuPy wheel that matches the machine's CUDA version); where",
        "CuPy is missing or finds no device, the run stops with \"backend 'gpu' is not",
        "available on this machine\".",
        "",
        "Values are written as follows; any other form is refused, with its line, when the",
        "input is read:",
        "",
        "- `int`: what Python's `int()` reads: decimal digits with an optional sign, a single",
        "  `_` between two digits (`8`, `-1`, `+2`, `1_000`); the decimal digits of other",
        "  scripts count too (`\u0661` is 1). No point, exponent or base (`8.0`, `1e3`, `0x10`).",
        "- `float`: what Python's `float()` reads (`0.001`, `.5`, `1e-4`, `-2.5E+3`, `1_000.5`),",
        "  but no `nan` or `inf` in any case or sign, nor a number too large for a float.",
        "- `int_list`: integers separated by commas, blanks or both; every comma counts as a",
        "  blank (`20,40,60`, `20 40 60` and `20, 40,,60` are the same list).",
        "- `bool`: `true`, `yes`, `on`, `t` or `1`; `false`, `no`, `off`, `f` or `0` (any case).",
        "- `$molecule` (not a keyword): the charge and multiplicity are ASCII digits with an",
        "  optional sign (`0 1`, `-1 2`); a coordinate is ASCII digits with an optional sign,",
        "  decimal point and exponent (`0.74`, `-1.5e-1`). No `_`, no other scripts' digits,",
        "  no `nan` or `inf`.",
        "",
        "An integer outside its range, and a threshold below its least value (\"at least\"),",
        "are refused when the input is read. A **Note** says what tesvar does with a keyword",
        "where the help text alone would promise more.",
        "",
        "| name | type | default | group | allowed | help |",
        "|---|---|---|---|---|---|",
    ]
    for kw in keywords.values():
        lines.append(_row([f"`{kw.name}`", f"`{kw.dtype}`", _code(kw.default), kw.group,
                           _allowed(kw, ranges, range_if, float_minima), _help(kw, notes)]))
    if undeclared:
        lines += [
            "",
            "## Read without a declaration",
            "",
            "A `$rem` line also sets these; no keyword declares them, so a calculation",
            "record's defaults leave them out and the method assumes the default shown.",
            "",
            "| name | type | default | group | allowed | help |",
            "|---|---|---|---|---|---|",
        ]
        for name, (default, group, help_text) in undeclared.items():
            lines.append(_row([f"`{name}`", "`int`", _code(default), group,
                               _range(*ranges[name]), _cell(help_text)]))
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only report whether the file is current")
    args = parser.parse_args(argv)
    text = render()
    if args.check:
        current = DOC.read_text(encoding="utf-8") if DOC.exists() else ""
        if current != text:
            print(f"{DOC} is out of date; run scripts/keyword_table.py", file=sys.stderr)
            return 1
        return 0
    DOC.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())

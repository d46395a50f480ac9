"""Read an input file of ``$name`` ... ``$end`` blocks into a calculation record.

    $molecule
    0 1                 ! charge and multiplicity
    H  0.0 0.0 0.0      ! symbol and x y z in Angstrom
    H  0.0 0.0 0.74
    $end

    $rem
    method   vesk
    avas_aos "H 1s"
    $end

``$rem`` lines are ``key value``; the value is the rest of the line, converted
by the keyword registry. Any other block becomes a dict of raw ``key value``
entries under ``extra``. A ``!`` or ``#`` at the start of a line, or after a
blank outside double quotes, starts a comment.
"""

from __future__ import annotations

import math
import os
import re
from typing import Dict, List, Tuple

from tesvar.input.keywords import KEYWORDS, Calculation, coerce_value

# Read by one method, declared by no registry keyword; an integer.
_UNDECLARED_INT_KEYS = ("dalvene_bch_order",)

_INT32 = 2 ** 31 - 1
_INT64 = 2 ** 63 - 1
_INT64_MIN = -2 ** 63
# The values each integer option accepts: no more than the native code holds
# (counts and loop bounds are 64-bit there, and a series of n commutators
# divides by n!, which a double holds up to 170!). A lower bound stricter than
# 64 bits is one the run has always refused; values below it that a run
# accepts (a negative iteration limit, checkpoints never reached) stay accepted.
INT_RANGES = {
    "charge": (-_INT32 - 1, _INT32),
    "multiplicity": (1, _INT32),
    "verbose": (_INT64_MIN, _INT64),
    "n_act": (1, _INT32),
    "n_act_elec": (0, _INT32),
    "oo_multistart": (_INT64_MIN, _INT32),
    "n_generators": (1, _INT64),
    "checkpoints": (_INT64_MIN, _INT64),
    "harvil_n_comm": (1, 170),
    "harvil_max_body": (2, _INT64),
    "dalvene_order": (1, _INT32),
    "dalvene_bch_order": (_INT64_MIN, 170),
    "ccsd_n_comm": (_INT64_MIN, 170),
    "ccsd_max_body": (2, _INT64),
    "sotran_max_iter": (_INT64_MIN, _INT64),
}

# Longest piece of input echoed in a message; longer ones are cut.
_ECHO_LIMIT = 80

_BOM = "\ufeff"


def _clip(text: str) -> str:
    """``text`` cut to about ``_ECHO_LIMIT`` characters for an error message."""
    return text if len(text) <= _ECHO_LIMIT else text[:_ECHO_LIMIT - 3] + "..."


def _clip_in(message: str, value: str) -> str:
    """``message`` with every copy of a long ``value`` cut short."""
    return message.replace(value, _clip(value)) if len(value) > _ECHO_LIMIT else message


def check_int_range(key: str, value: int) -> None:
    """Refuse an integer option outside ``INT_RANGES``; the message names the range."""
    lo, hi = INT_RANGES[key]
    if not lo <= value <= hi:
        raise ValueError(f"{key} must be an integer of at least {lo} and at most {hi}, "
                         f"not {_clip(str(value))}")


class InputError(ValueError):
    """A malformed input; the message names the line."""

    def __init__(self, line: int, message: str, source: str = ""):
        prefix = f"{source}: " if source else ""
        super().__init__(f"{prefix}line {line}: {message}")
        self.line = line
        self.message = message


def _strip_comment(line: str) -> str:
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch in "!#" and not quoted and (i == 0 or line[i - 1].isspace()):
            return line[:i]
    return line


def _lines(text: str) -> List[str]:
    # Only real line ends count, so line numbers match what an editor shows.
    return re.split(r"\r\n|\r|\n", text)


def _blocks(text: str) -> List[Tuple[str, int, List[Tuple[int, str]]]]:
    """Split the text into (name, opening line, [(line number, content)])."""
    blocks = []
    current = None
    for number, raw in enumerate(_lines(text), start=1):
        line = _strip_comment(raw).strip()
        if not line:
            continue
        if line.startswith("$"):
            word = line[1:].split(None, 1)[0].lower() if len(line) > 1 else ""
            if line.split(None, 1)[0] != line:
                raise InputError(number, f"unexpected text after ${_clip(word)}")
            if word == "end":
                if current is None:
                    raise InputError(number, "$end outside a block")
                blocks.append(current)
                current = None
                continue
            if current is not None:
                raise InputError(number, f"${current[0]} block opened on line {current[1]} "
                                         "is not closed by $end")
            if not word.isidentifier():
                raise InputError(number, f"bad block name {_clip(line)!r}")
            current = (word, number, [])
            continue
        if current is None:
            raise InputError(number, f"text outside a $block: {_clip(line)!r}")
        current[2].append((number, line))
    if current is not None:
        raise InputError(current[1], f"${current[0]} block is not closed by $end")
    return blocks


def _molecule(opening: int, lines: List[Tuple[int, str]], where: dict) -> dict:
    if not lines:
        raise InputError(opening, "$molecule block is empty; it needs a "
                                  "'charge multiplicity' line and the atoms")
    number, header = lines[0]
    where["charge"] = where["multiplicity"] = number
    fields = header.split()
    try:
        if len(fields) != 2:
            raise ValueError
        charge, multiplicity = int(fields[0]), int(fields[1])
    except ValueError:
        raise InputError(number, f"expected 'charge multiplicity' (two integers), "
                                 f"got {_clip(header)!r}") from None
    for key, value in (("charge", charge), ("multiplicity", multiplicity)):
        try:
            check_int_range(key, value)
        except ValueError as exc:
            raise InputError(number, str(exc)) from None
    atoms = []
    for number, line in lines[1:]:
        fields = line.split()
        if len(fields) != 4 or not fields[0][0].isalpha():
            raise InputError(number, f"expected 'symbol x y z', got {_clip(line)!r}")
        try:
            xyz = tuple(float(v) for v in fields[1:])
        except ValueError:
            raise InputError(number, f"coordinates must be numbers, got {_clip(line)!r}") from None
        if not all(math.isfinite(v) for v in xyz):
            raise InputError(number, f"coordinates must be finite, got {_clip(line)!r}")
        atoms.append((fields[0], xyz))
        where[("atom", len(atoms))] = number
    if not atoms:
        raise InputError(opening, "$molecule block holds no atoms")
    return {"charge": charge, "multiplicity": multiplicity, "atoms": atoms}


def _entries(name: str, lines: List[Tuple[int, str]]) -> Dict[str, Tuple[int, str]]:
    """``key value`` lines as {key: (line number, raw value)}; duplicates refused."""
    out: Dict[str, Tuple[int, str]] = {}
    for number, line in lines:
        parts = line.split(None, 1)
        key = parts[0]
        if key in out:
            raise InputError(number, f"'{_clip(key)}' is set twice in ${name} "
                                     f"(first on line {out[key][0]})")
        out[key] = (number, parts[1] if len(parts) > 1 else "")
    return out


def _rem(lines: List[Tuple[int, str]], where: dict) -> dict:
    rem = {}
    for key, (number, raw) in _entries("rem", lines).items():
        where[key] = number
        if key in _UNDECLARED_INT_KEYS:
            if raw == "":
                continue  # the method's own default applies
            try:
                rem[key] = int(raw)
            except ValueError:
                raise InputError(number, f"keyword '{key}': cannot read '{_clip(raw)}' "
                                         "as int") from None
        else:
            if key not in KEYWORDS:
                raise InputError(number, f"unknown keyword '{_clip(key)}' in $rem")
            try:
                rem[key] = coerce_value(key, raw)
            except ValueError as exc:
                raise InputError(number, _clip_in(str(exc), raw)) from exc
        if key in INT_RANGES:
            values = rem[key] if isinstance(rem[key], list) else [rem[key]]
            try:
                for value in values:
                    check_int_range(key, value)
            except ValueError as exc:
                raise InputError(number, str(exc)) from None
    return rem


def parse_input(text: str) -> Calculation:
    """Calculation record of an input text; raises InputError naming the line."""
    return parse_input_located(text)[0]


def parse_input_located(text: str) -> Tuple[Calculation, dict]:
    """The calculation record of ``text`` and the line of each entry in it.

    The lines are keyed by $rem keyword (``"charge"`` and ``"multiplicity"``
    point at the $molecule header unless $rem sets them) and by ``("atom", k)``
    for the k-th atom, counted from 1.
    """
    if text.startswith(_BOM):
        text = text[len(_BOM):]  # editors on some systems start UTF-8 files with one
    molecule = None
    rem: dict = {}
    extra: Dict[str, dict] = {}
    seen: Dict[str, int] = {}
    at_molecule: dict = {}
    at_rem: dict = {}
    for name, opening, lines in _blocks(text):
        if name in seen:
            raise InputError(opening, f"second ${name} block (first on line {seen[name]})")
        seen[name] = opening
        if name == "molecule":
            molecule = _molecule(opening, lines, at_molecule)
        elif name == "rem":
            rem = _rem(lines, at_rem)
        else:
            extra[name] = {k: v for k, (_, v) in _entries(name, lines).items()}
    if molecule is None:
        last = max(1, len(_lines(text.rstrip("\r\n"))))
        raise InputError(last, "no $molecule block in the input")
    return Calculation.from_blocks(molecule, rem, extra), {**at_molecule, **at_rem}


def _decode(data: bytes, path: str) -> str:
    """The text of a UTF-8 file; a byte that is not UTF-8 is reported with its line."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        before = _lines(data[:exc.start].decode("utf-8", errors="replace"))
        raise InputError(len(before), f"the file is not UTF-8 text (byte "
                                      f"0x{data[exc.start]:02x} in column {len(before[-1]) + 1}); "
                                      "save it as UTF-8", source=path) from None
    return text


def read_input(path) -> Calculation:
    """Calculation record of an input file (errors name the file and line)."""
    return read_input_located(path)[0]


def read_input_located(path) -> Tuple[Calculation, dict]:
    """:func:`read_input` and the lines of the entries, as :func:`parse_input_located`."""
    path = os.fspath(path)
    with open(path, "rb") as handle:
        text = _decode(handle.read(), path)
    try:
        return parse_input_located(text)
    except InputError as exc:
        raise InputError(exc.line, exc.message, source=path) from exc.__cause__

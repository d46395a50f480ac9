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

from tesvar._text import ECHO_LIMIT as _ECHO_LIMIT, clip as _clip
from tesvar.input.keywords import KEYWORDS, Calculation, coerce_value
from tesvar.input.keywords import _COERCE, _FLOAT_MINIMA, _INT_RANGES, _RANGE_IF

# The values each integer option accepts, from the keyword registry, which
# says why each range is what it is.
INT_RANGES = dict(_INT_RANGES)

# Read by one method, declared by no registry keyword; an integer.
_UNDECLARED_INT_KEYS = tuple(key for key in INT_RANGES if key not in KEYWORDS)

# What an integer option whose range depends on a keyword that is off must
# still fit: the 64 bits of the native code.
_INT64_RANGE = (-2 ** 63, 2 ** 63 - 1)

# The least value of each threshold keyword, from the registry.
FLOAT_MINIMA = dict(_FLOAT_MINIMA)

# The registry's reader of an integer's text (Python's int()), for the
# options no keyword declares.
_read_int = _COERCE["int"]

# The largest input file read. A keyword file is a few KiB; even a molecule of
# 50 000 atoms, far beyond any basis these methods can hold, takes about
# 3 MiB of coordinate lines. A larger file is not an input (a device such as
# /dev/zero, a log, a binary), and reading it whole could exhaust the memory.
MAX_INPUT_BYTES = 8 << 20

_BOM = "\ufeff"


def _clip_in(message: str, value: str) -> str:
    """``message`` with every copy of a long ``value`` cut short."""
    return message.replace(value, _clip(value)) if len(value) > _ECHO_LIMIT else message


def check_int_range(key: str, value: int) -> None:
    """Refuse an integer option outside ``INT_RANGES``; the message names the range."""
    _check_between(key, value, *INT_RANGES[key])


def _check_between(key: str, value: int, lo: int, hi: int) -> None:
    if lo <= value <= hi:
        return
    if lo == hi:
        raise ValueError(f"{key} must be {lo}, not {_clip(str(value))}")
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


def _plain_number(text: str) -> bool:
    """Whether a $molecule number keeps to ASCII and has no digit group.

    The block is this program's own format, of plain decimal numbers: ASCII
    digits with a sign, and for a coordinate a point and an exponent. The
    int() and float() that read $rem values also take a digit group (``1_0``)
    and other scripts' digits.
    """
    return text.isascii() and "_" not in text


def _molecule_int(text: str) -> int:
    if not _plain_number(text):
        raise ValueError(text)
    return int(text)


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
        charge, multiplicity = _molecule_int(fields[0]), _molecule_int(fields[1])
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
        if not all(_plain_number(v) for v in fields[1:]):
            raise InputError(number, f"coordinates must be decimal numbers, got "
                                     f"{_clip(line)!r}")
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
                rem[key] = _read_int(raw)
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
            if key == "output" and rem[key].endswith("/"):
                # Refused here, on its line: the write would make a file of
                # the folder's name.
                raise InputError(number, f"output {_clip(rem[key])!r} ends in '/', so it "
                                         "names a folder, not a file")
        if key in INT_RANGES and key not in _RANGE_IF:
            _check_entry(key, rem[key], number, INT_RANGES[key])
        if key in FLOAT_MINIMA and not rem[key] >= FLOAT_MINIMA[key]:
            raise InputError(number, f"{key} must be a number of at least "
                                     f"{FLOAT_MINIMA[key]:g}, not {_clip(raw.strip())}")
    # A range that holds only while another keyword is on waits for that
    # keyword, which may come later in the block.
    for key, switch in _RANGE_IF.items():
        if key in rem:
            on = rem.get(switch, KEYWORDS[switch].default)
            _check_entry(key, rem[key], where[key], INT_RANGES[key] if on else _INT64_RANGE)
    return rem


def _check_entry(key: str, value, number: int, bounds) -> None:
    """Refuse an integer entry (each element of a list) outside ``bounds``."""
    try:
        for item in value if isinstance(value, list) else [value]:
            _check_between(key, item, *bounds)
    except ValueError as exc:
        raise InputError(number, str(exc)) from None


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
        # Never more than the bound and one byte: a pipe or a device may
        # never end.
        data = handle.read(MAX_INPUT_BYTES + 1)
    if len(data) > MAX_INPUT_BYTES:
        raise ValueError(f"{path}: not an input file: it holds more than "
                         f"{MAX_INPUT_BYTES >> 20} MiB, and a keyword file holds a few KiB")
    text = _decode(data, path)
    try:
        return parse_input_located(text)
    except InputError as exc:
        raise InputError(exc.line, exc.message, source=path) from exc.__cause__

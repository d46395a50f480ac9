"""Readers of an operator whose reading changes it.

A coefficient's __complex__ or a key's __index__ is the caller's code, and it
may change or empty the dict being read. Every reader reads the dict as it was
when the call began and holds what it reads: the result is that of the
operator as passed, and nothing is read after it was freed. Each case runs in a
fresh interpreter with the debugging allocator, which turns a read of freed
memory into a crash rather than a silently wrong number.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

_PRELUDE = textwrap.dedent(
    """
    import json, math
    from types import SimpleNamespace

    live = {}  # the dict being read: every hook below empties it

    class Coefficient:
        def __init__(self, value):
            self.value = value
        def __complex__(self):
            live.clear()
            return complex(self.value)
        def __float__(self):
            live.clear()
            return float(self.value)
        def __repr__(self):
            return f"Coefficient({self.value!r})"

    class Index:
        def __init__(self, value):
            self.value = value
        def __index__(self):
            live.clear()
            return self.value
        def __eq__(self, other):
            return self.value == other
        def __hash__(self):
            return hash(self.value)
        def __repr__(self):
            return f"Index({self.value})"

    # Number-conserving terms on 4 spin-orbitals; the hooked item comes first,
    # so a reader that followed the emptied dict would miss the others.
    HOOKED = ((0, 1), (1, 1), (1, 0), (0, 0))
    REST = {((0, 1), (0, 0)): -1.25, ((1, 1), (1, 0)): -0.5, ((2, 1), (2, 0)): 0.25,
            ((3, 1), (3, 0)): 0.75, ((2, 1), (0, 0)): 0.125, ((0, 1), (2, 0)): 0.125,
            ((3, 1), (2, 1), (2, 0), (3, 0)): 0.5}

    def hooked(hook, value):
        '''(live operator, the same operator with plain numbers)'''
        plain = {HOOKED: value, **REST}
        if hook == "coefficient":
            first = {HOOKED: Coefficient(value)}
        elif hook == "index":
            first = {((Index(0), 1),) + HOOKED[1:]: value}
        else:  # an action whose __index__ empties the dict
            first = {((0, Index(1)),) + HOOKED[1:]: value}
        live.update(first)
        live.update(REST)
        return live, plain

    def report(call, hook, value=0.375):
        op, plain = hooked(hook, value)
        try:
            got = call(op)
        except Exception as e:
            print(json.dumps({"error": type(e).__name__, "message": str(e)}))
        else:
            want = call(plain)
            print(json.dumps({"same": got == want, "got": repr(got), "want": repr(want)}))
    """
)

_PROBLEM = "SimpleNamespace(n_core=0, n_act=2, occupied=set((0, 1)))"

# (entry point, hook, code run after the prelude)
_CASES = {
    "fci_energy": (
        "from tesvar.core.analysis import fci_energy\n"
        "report(lambda op: fci_energy(op, 4, 2), {hook!r}{value})"
    ),
    "downfold_to_active": (
        "from tesvar.downfold.projector import downfold_to_active\n"
        f"report(lambda op: downfold_to_active(op, {_PROBLEM}), {{hook!r}}{{value}})"
    ),
    "apply": (
        "from tesvar.core import _detspace\n"
        "report(lambda op: _detspace.apply(op, {{0b0011: 1.0, 0b0101: -0.5}}, 4), {hook!r}{value})"
    ),
    "as_fermion_operator": (
        "from tesvar.methods import sotran\n"
        "report(lambda op: sotran._as_fermion_operator(op).terms, {hook!r}{value})"
    ),
}

# The state read by _detspace.apply changes under its reader the same way.
_STATE_CASES = {
    "amplitude": "{0b0011: Coefficient(1.0), 0b0101: -0.5, 0b1001: 0.25}",
    "determinant": "{Index(0b0011): 1.0, 0b0101: -0.5, 0b1001: 0.25}",
}
_STATE_CODE = """
from tesvar.core import _detspace
op = {((0, 1), (2, 0)): 0.5, ((2, 1), (0, 0)): 0.5, ((1, 1), (1, 0)): -1.0, ((3, 1), (3, 0)): 2.0}
live.update(%s)
got = _detspace.apply(op, live, 4)
want = _detspace.apply(op, {0b0011: 1.0, 0b0101: -0.5, 0b1001: 0.25}, 4)
print(json.dumps({"same": got == want, "got": repr(got), "want": repr(want)}))
"""


def _child(code):
    env = dict(os.environ, PYTHONMALLOC="debug")
    out = subprocess.run([sys.executable, "-c", _PRELUDE + code], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stderr}"
    return json.loads(out.stdout.strip().splitlines()[-1])


# sotran's copy keeps its keys as they are: only the coefficient is converted.
@pytest.mark.parametrize("entry, hook", [(entry, hook) for entry in sorted(_CASES)
                                         for hook in ("coefficient", "index", "action")
                                         if entry != "as_fermion_operator" or hook == "coefficient"])
def test_reads_the_operator_as_passed(entry, hook):
    got = _child(_CASES[entry].format(hook=hook, value=""))
    assert got.get("same"), got


# A NaN coefficient is refused naming its term, which is read after the hook
# has emptied the dict. (The projector reads a coefficient before its term.)
@pytest.mark.parametrize("entry, hook", [("fci_energy", "coefficient"), ("fci_energy", "index"),
                                         ("downfold_to_active", "coefficient")])
def test_refuses_a_non_finite_coefficient_naming_its_term(entry, hook):
    got = _child(_CASES[entry].format(hook=hook, value=", math.nan"))
    assert got["error"] == "ValueError"
    term = "((0, 1), (1, 1), (1, 0), (0, 0))" if hook == "coefficient" else "((Index(0), 1), (1, 1)"
    assert term in got["message"] and "non-finite coefficient" in got["message"]


@pytest.mark.parametrize("hook", sorted(_STATE_CASES))
def test_apply_reads_the_state_as_passed(hook):
    got = _child(_STATE_CODE % _STATE_CASES[hook])
    assert got["same"], got

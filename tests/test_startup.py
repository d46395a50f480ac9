"""Module start-up rules shared by every extension module."""

import subprocess
import sys
import textwrap

import pytest

import tesvar.backends.base  # noqa: F401  (makes sure the package imports)


def _import_in_subinterpreter(module):
    code = textwrap.dedent(
        f"""
        import _xxsubinterpreters as interp
        import {module}  # loaded fine in the main interpreter
        i = interp.create()
        interp.run_string(i, '''
        try:
            import {module}
            print("loaded")
        except ImportError as e:
            print("refused:", e)
        ''')
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    return out.stdout + out.stderr


MODULES = [
    "tesvar.input.keywords",
    "tesvar.output.writer",
    "tesvar.backends.heskin",
    "tesvar.backends.tomrel",
    "tesvar.backends.bralen",
    "tesvar.downfold.majorana",
    "tesvar.core.amplitudes",
    "tesvar.methods.vesk",
    "tesvar.methods.harvil",
]


@pytest.mark.parametrize("module", MODULES)
def test_second_interpreter_is_refused(module):
    pytest.importorskip(module)
    out = _import_in_subinterpreter(module)
    assert "refused:" in out and "sub-interpreter" in out, out

"""Run one calculation: input record -> problem -> method on a backend -> output."""

from __future__ import annotations

from tesvar import registry


def run_calculation(calc):
    """Run ``calc`` (a calculation record), write its result and return it."""
    from tesvar.core.hamiltonian import build_problem
    from tesvar.output.writer import write_result

    # Resolve the names first so a bad choice fails before the expensive build.
    method = registry.make_method(calc)
    backend = registry.make_backend(calc.backend)
    problem = build_problem(calc)
    result = method.run(problem, backend)
    write_result(result, calc.rem)
    return result


def run_file(path):
    """Parse the input file at ``path`` and run it."""
    from tesvar.input.parser import read_input

    return run_calculation(read_input(path))

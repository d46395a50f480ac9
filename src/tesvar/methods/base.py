"""Shared method base class and result record."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Mapping, Optional


class Method:
    """Base class of the methods: holds the option mapping a run reads."""

    name: str = "base"

    def __init__(self, options: Optional[Mapping[str, Any]] = None):
        self.options = {} if options is None else options

    def run(self, problem, backend):  # pragma: no cover - each method defines it
        raise NotImplementedError


@dataclass
class Result:
    """What a method run returns."""

    method: str
    backend: str
    effective_hamiltonian: Any
    energy: Optional[float]
    reference_energy: Any
    observables: dict = field(default_factory=dict)

"""Pick the method and backend classes by name; modules are imported on demand."""

from __future__ import annotations

import importlib

#: method name -> (module, class)
METHODS = {
    "vesk": ("tesvar.methods.vesk", "VESK"),
    "harvil": ("tesvar.methods.harvil", "HARVIL"),
    "pardine": ("tesvar.methods.pardine", "Pardine"),
    "dalvene": ("tesvar.methods.dalvene", "DALVENE"),
    "sotran": ("tesvar.methods.sotran", "SOTRAN"),
}

#: backend name -> (module, class)
BACKENDS = {
    "openfermion": ("tesvar.backends.heskin", "Heskin"),
    "cpu": ("tesvar.backends.tomrel", "Tomrel"),
    "gpu": ("tesvar.backends.bralen", "Bralen"),
}


class RegistryError(ValueError):
    """A method or backend that is unknown, missing from this build, or unusable here."""


def _load(kind: str, table: dict, name):
    if not isinstance(name, str) or name not in table:
        raise RegistryError(f"unknown {kind} {name!r}; choose from {', '.join(table)}")
    module_name, class_name = table[name]
    try:
        module = importlib.import_module(module_name)
    except ImportError as exc:
        raise RegistryError(f"{kind} {name!r} is not available in this build "
                            f"(cannot import {module_name}: {exc})") from exc
    try:
        return getattr(module, class_name)
    except AttributeError as exc:
        raise RegistryError(f"{kind} {name!r} is not available in this build "
                            f"({module_name} has no {class_name})") from exc


def method_class(name):
    """The method class registered under ``name``."""
    return _load("method", METHODS, name)


def backend_class(name):
    """The backend class registered under ``name``."""
    return _load("backend", BACKENDS, name)


def make_method(calc):
    """A method instance for the calculation, with ``calc.rem`` as its options."""
    return method_class(calc.method)(calc.rem)


def make_backend(name):
    """A backend instance; refuses one that reports itself unavailable here."""
    cls = backend_class(name)
    try:
        backend = cls()
    except Exception as exc:
        raise RegistryError(f"backend {name!r} cannot be started: {exc}") from exc
    available = getattr(backend, "available", None)
    if available is not None and not available():
        raise RegistryError(f"backend {name!r} is not available on this machine")
    return backend

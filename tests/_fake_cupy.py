"""A NumPy-backed stand-in for CuPy, for running the GPU backend without a GPU.

``install(monkeypatch, devices=1)`` puts a module named ``cupy`` into
``sys.modules``: every array function is NumPy's, arrays are NumPy arrays
(which have no ``get``: host copies are the arrays themselves), and
``cuda.runtime.getDeviceCount()`` reports ``devices`` (or raises it, when it
is an exception instance, as a machine without a driver does).
"""

from __future__ import annotations

import sys
import types

import numpy
import pytest


class _Runtime:
    def __init__(self, devices):
        self._devices = devices

    def getDeviceCount(self):  # noqa: N802 - CuPy's own spelling
        if isinstance(self._devices, BaseException):
            raise self._devices
        return self._devices


def make(devices=1):
    """A fresh stand-in module reporting ``devices``."""
    mod = types.ModuleType("cupy")
    mod.__dict__.update({k: getattr(numpy, k) for k in dir(numpy) if not k.startswith("__")})
    mod.cuda = types.SimpleNamespace(runtime=_Runtime(devices))
    mod.__stand_in__ = True
    return mod


def install(monkeypatch, devices=1):
    mod = make(devices)
    monkeypatch.setitem(sys.modules, "cupy", mod)
    return mod


@pytest.fixture
def fake_cupy(monkeypatch):
    """The stand-in ``cupy`` with one device, for the duration of a test."""
    return install(monkeypatch)

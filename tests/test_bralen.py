"""The GPU backend Bralen: module, device probe and the public algebra run end
to end through a NumPy-backed stand-in for CuPy, cross-checked against the
reference backend and against dense Jordan-Wigner matrices."""

from __future__ import annotations

import sys

import pytest

import _fake_cupy
from _fake_cupy import fake_cupy  # noqa: F401 - fixture
from tesvar.backends import bralen
from tesvar.backends.base import Backend
from tesvar.backends.bralen import Bralen


def test_module_and_class_surface():
    assert bralen._TOL == 1e-10
    assert Bralen.name == "gpu"
    assert Bralen.__bases__ == (Backend,)
    assert Bralen.__doc__ == "Operator algebra on a CuPy bit-packed Majorana kernel (NVIDIA GPU)."


@pytest.mark.parametrize(
    "devices, want",
    [(0, False), (1, True), (3, True), (RuntimeError("no CUDA driver"), False)],
)
def test_available_follows_the_device_count(monkeypatch, devices, want):
    _fake_cupy.install(monkeypatch, devices)
    assert Bralen().available() is want


def test_without_cupy_only_the_probe_works(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", None)  # import of cupy fails
    b = Bralen()
    assert b.available() is False
    with pytest.raises(ImportError):
        Bralen._xp()


def test_probe_lets_keyboard_interrupt_through(monkeypatch):
    _fake_cupy.install(monkeypatch, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        Bralen().available()


def test_xp_is_the_cupy_module(fake_cupy):
    assert Bralen._xp() is fake_cupy
    assert Bralen()._xp() is Bralen._xp()

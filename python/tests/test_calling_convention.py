"""The ctypes class the binding loads the library with: on 32-bit Windows
the exports are __stdcall, and a CDLL there would leave every call's
arguments on the stack."""

import ctypes
import sys

import pytest

from qir import _native


class FakeWinDLL(ctypes.CDLL):
    """Stands for ctypes.WinDLL, which exists only on Windows."""


@pytest.mark.parametrize("platform, pointer_size, expected", [
    ("win32", 4, FakeWinDLL),
    ("win32", 8, ctypes.CDLL),
    ("linux", 4, ctypes.CDLL),
    ("linux", 8, ctypes.CDLL),
])
def test_library_class_follows_the_calling_convention(monkeypatch, platform, pointer_size,
                                                      expected):
    monkeypatch.setattr(ctypes, "WinDLL", FakeWinDLL, raising=False)
    monkeypatch.setattr(sys, "platform", platform)
    real_sizeof = ctypes.sizeof
    monkeypatch.setattr(ctypes, "sizeof",
                        lambda t: pointer_size if t is ctypes.c_void_p else real_sizeof(t))
    assert _native.dll_class() is expected


def test_this_platform_loads_the_library_with_that_class():
    lib = _native.library(simulate=True)
    assert type(lib._dll) is _native.dll_class()

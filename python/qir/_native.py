"""Finding and loading the C library, and the prototypes of its functions."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, Optional

MAX_DATA = 1080  # QIR_MAX_DATA: the most data bytes an answer carries
HEX_OUT = 1024  # kq_stringtohex writes this many bytes
PATH_SIZE, NODE_SIZE, SERIAL_SIZE = 256, 64, 128
READER_KNOWN, READER_CURRENT, READER_TRUNCATED = 0x1, 0x2, 0x4


class QirString(ctypes.Structure):
    """qir_string: a byte string passed by value."""

    _fields_ = [("bytes", ctypes.POINTER(ctypes.c_char)), ("length", ctypes.c_int32)]


class ReaderInfoStruct(ctypes.Structure):
    """qir_reader_info, 464 bytes."""

    _fields_ = [
        ("port", ctypes.c_int32),
        ("flags", ctypes.c_uint32),
        ("vendor_id", ctypes.c_uint16),
        ("product_id", ctypes.c_uint16),
        ("path", ctypes.c_char * PATH_SIZE),
        ("node", ctypes.c_char * NODE_SIZE),
        ("serial", ctypes.c_char * SERIAL_SIZE),
        ("owner_pid", ctypes.c_int32),
    ]


assert ctypes.sizeof(ReaderInfoStruct) == 464

_i32, _u8, _u16, _u32 = ctypes.c_int32, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32
_buf = ctypes.POINTER(ctypes.c_uint8)
_pi32 = ctypes.POINTER(ctypes.c_int32)

# name: (result type, argument types)
_PROTOTYPES = {
    "kq_init": (_i32, [_i32]),
    "kq_exit": (_i32, [_i32]),
    "kq_getver": (_i32, [_i32, _buf]),
    "kq_baud": (_i32, [_i32, _u8]),
    "kq_reset": (_i32, [_i32]),
    "kq_autofind": (_i32, [_i32]),
    "kq_unautofind": (_i32, [_i32]),
    "kq_beep": (_i32, [_i32, _u8, _u8, _u8]),
    "kq_beep_err": (_i32, [_i32, _u8, _u8, _u8]),
    "kq_led": (_i32, [_i32, _u8, _u8, _u8]),
    "kq_screen": (_i32, [_i32, _u8, _u32, _u32]),
    "kq_MagneticStripe_set": (_i32, [_i32, _buf]),
    "kq_ic_poweron": (_i32, [_i32, _u16, _u8, _buf, _buf]),
    "kq_ic_poweroff": (_i32, [_i32, _u8]),
    "kq_rf_active": (_i32, [_i32, _u16, _buf, _buf]),
    "kq_rf_halt": (_i32, [_i32, _u16]),
    "kq_apdu": (_i32, [_i32, _u8, _i32, _buf, _pi32, _buf]),
    "kq_ic_type": (_i32, [_i32, _u8, _u8]),
    "kq_ic_authentication_pass": (_i32, [_i32, _u8, _u8, _buf]),
    "kq_ic_read": (_i32, [_i32, _u8, _u16, _u32, _buf]),
    "kq_ic_write": (_i32, [_i32, _u8, _u16, _u32, _buf]),
    "kq_id_card": (_i32, [_i32, _buf, _buf]),
    "kq_m1_active": (_i32, [_i32, _u16, _buf, _buf]),
    "kq_m1_type": (_i32, [_i32, _u8]),
    "kq_m1_authentication_pass": (_i32, [_i32, _u8, _u8, _buf]),
    "kq_m1_read": (_i32, [_i32, _u8, _buf, _buf]),
    "kq_m1_write": (_i32, [_i32, _u8, _i32, _buf]),
    "kq_m1_readval": (_i32, [_i32, _u8, _pi32]),
    "kq_m1_writeval": (_i32, [_i32, _u8, _i32]),
    "kq_m1_increment": (_i32, [_i32, _u8, _i32]),
    "kq_m1_decrement": (_i32, [_i32, _u8, _i32]),
    "kq_m1_changeb3": (_i32, [_i32, _u8, _buf, _u8, _u8, _u8, _u8, _buf]),
    "kq_stringtohex": (_i32, [QirString, _buf]),
    "kq_getdllver": (QirString, []),
    "qir_list_readers": (_i32, [ctypes.POINTER(ReaderInfoStruct), _i32]),
    "qir_strerror": (ctypes.c_char_p, [_i32]),
    "qir_version": (ctypes.c_char_p, []),
}


class LibraryNotFound(OSError):
    """The C library could not be loaded from any of the places searched."""


def library_names(simulate: bool) -> list[str]:
    """The file names of the library on this platform, preferred first."""
    base = "qir_sim" if simulate else "qir"
    if sys.platform == "win32":
        return [base + ".dll"]
    if sys.platform == "darwin":
        return ["lib%s.2.dylib" % base, "lib%s.dylib" % base]
    return ["lib%s.so.2" % base, "lib%s.so" % base]


def _build_dirs() -> list[Path]:
    """The build directories of the source tree this package sits in, if any."""
    root = Path(__file__).resolve().parent.parent.parent
    if not (root / "CMakeLists.txt").is_file():
        return []
    # Instrumented builds (asan, tsan) cannot be loaded into a plain Python.
    return [root / "build" / preset for preset in ("release", "dev")]


def candidates(simulate: bool) -> list[str]:
    """Where the library is looked for, in order: QIR_LIBRARY_DIR alone when
    it is set; else the build tree, then the installed location (the system's
    library search)."""
    names = library_names(simulate)
    override = os.environ.get("QIR_LIBRARY_DIR")
    if override:
        return [str(Path(override) / n) for n in names]
    found = [str(d / n) for d in _build_dirs() for n in names]
    return found + names


def dll_class() -> type[ctypes.CDLL]:
    """ctypes' class for the library's calling convention: on 32-bit Windows
    the exports are __stdcall (WinDLL); everywhere else they use the
    platform's C convention (CDLL)."""
    if sys.platform == "win32":
        if ctypes.sizeof(ctypes.c_void_p) == 4:
            return ctypes.WinDLL
    return ctypes.CDLL


class Library:
    """One loaded C library with its prototypes."""

    def __init__(self, simulate: bool) -> None:
        self.simulate = simulate
        errors: list[str] = []
        self.path: Optional[str] = None
        for c in candidates(simulate):
            if os.sep in c and not os.path.exists(c):
                continue
            try:
                self._dll = dll_class()(c)
            except OSError as e:
                errors.append("%s: %s" % (c, e))
                continue
            self.path = c
            break
        else:
            where = "; ".join(errors) or "none of " + ", ".join(candidates(simulate))
            raise LibraryNotFound("cannot load %s (%s)" % (library_names(simulate)[0], where))
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(self._dll, name)
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)

    def __getattr__(self, name: str) -> Any:
        # Only for names __init__ did not set: the C functions are set there.
        raise AttributeError(name)

    def strerror(self, code: int) -> str:
        """The library's text for a result code (qir_strerror)."""
        text: str = self.qir_strerror(code).decode("utf-8", "replace")
        return text


_loaded: dict[bool, Library] = {}
_loaded_lock = threading.Lock()


def library(simulate: bool = False) -> Library:
    """The library (real or simulated), loaded on first use and kept."""
    with _loaded_lock:
        lib = _loaded.get(simulate)
        if lib is None:
            lib = Library(simulate)
            _loaded[simulate] = lib
        return lib

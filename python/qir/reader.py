"""Readers, the reader listing and the utilities, over the C library."""

from __future__ import annotations

import builtins
import ctypes
import os
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any, NoReturn, Optional, Union

from . import _native
from ._native import MAX_DATA, Library, library
from .errors import Error, InvalidArgument, NoReader, Result, make_error, refused_argument

if TYPE_CHECKING:
    CArray = ctypes.Array[ctypes.c_uint8]
    CPointer = ctypes._Pointer[ctypes.c_uint8]

BytesLike = Union[bytes, bytearray, memoryview]

KEY_SIZE = 6
STRIPE_SETTINGS = 11
BLOCK_SIZE = 16
ACCESS_SIZE = 3
PASSWORD_MAX = 255  # its length travels in one byte


def _raise(lib: Library, code: int, what: str) -> NoReturn:
    raise make_error(code, lib.strerror(code), what)


def _refuse(code: int, what: str) -> NoReturn:
    raise refused_argument(code, what)


def _integer(name: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    return value


def _uint(name: str, value: int, bits: int) -> int:
    """An integer argument, refused when it does not fit the C type (the C
    library would read only its low bits)."""
    if not 0 <= _integer(name, value) < (1 << bits):
        _refuse(Result.INVALID, "%s must be 0..%d, not %d" % (name, (1 << bits) - 1, value))
    return value


def _int32(name: str, value: int) -> int:
    if not -(1 << 31) <= _integer(name, value) < (1 << 31):
        _refuse(Result.INVALID, "%s must fit 32 bits, not %d" % (name, value))
    return value


def _view(data: BytesLike, name: str, size: Optional[int] = None) -> memoryview:
    """The bytes of a bytes-like argument, without a copy. Anything else is
    refused, an int above all (bytes(16) would be sixteen zero bytes), and
    with `size` a length other than it."""
    if isinstance(data, (str, int)):  # str has no buffer; an int must not become one
        raise TypeError("%s must be a bytes-like object, not %s" % (name, type(data).__name__))
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("%s must be a bytes-like object, not %s"
                        % (name, type(data).__name__)) from None
    if not view.c_contiguous:
        raise TypeError("%s must be a contiguous bytes-like object" % name)
    view = view.cast("B")
    if size is not None and len(view) != size:
        _refuse(Result.LENGTH, "%s must be %d bytes, not %d" % (name, size, len(view)))
    return view


def _in(view: memoryview) -> CArray:
    """The one C copy of bytes the library reads (a byte at least, so that
    the pointer is valid for an empty argument)."""
    if not len(view):
        return (ctypes.c_uint8 * 1)()
    return (ctypes.c_uint8 * len(view)).from_buffer_copy(view)


def _wipe(array: CArray) -> None:
    """Overwrites the C copy of a key or password once the call is done."""
    ctypes.memset(array, 0, ctypes.sizeof(array))


def _out(size: int = MAX_DATA) -> CArray:
    return (ctypes.c_uint8 * size)()


def _ptr(array: CArray) -> CPointer:
    return ctypes.cast(array, ctypes.POINTER(ctypes.c_uint8))


class _Counted:
    """An answer buffer with a one-byte count, which holds the count modulo
    256. The buffer is filled with random bytes first, so the whole count is
    the largest candidate (count + 256k) whose last 256 bytes were written."""

    def __init__(self) -> None:
        self.pattern = os.urandom(MAX_DATA)
        self.buffer = (ctypes.c_uint8 * MAX_DATA).from_buffer_copy(self.pattern)
        self.count = ctypes.c_uint8(0)

    def data(self) -> bytes:
        got = bytes(self.buffer)
        n = self.count.value
        for candidate in range(self.count.value + 256, MAX_DATA + 1, 256):
            start = candidate - 256
            if got[start:candidate] != self.pattern[start:candidate]:
                n = candidate
        return got[:n]


class Reader:
    """An open reader (kq_init). A context manager: close() runs kq_exit.

    Methods raise a subclass of qir.Error when the library or the reader
    refuses. Arguments are checked before anything is sent: a value of the
    wrong type raises TypeError (an int where bytes are meant, too), a value
    the C type cannot hold InvalidArgument, bytes of the wrong length
    InvalidLength (both are ValueErrors); those carry no library text. A
    closed reader raises NoReader, even when a later open() got the same
    handle."""

    def __init__(self, lib: Library, port: int, handle: int) -> None:
        self._lib = lib
        self.port = port
        self.handle = handle
        self.closed = False

    # ---- plumbing ----
    def _call(self, name: str, *args: Any) -> None:
        if self.closed:
            # The library cannot tell this reader from a later open() of the
            # same one: the handle is the same number.
            _refuse(Result.NO_READER, "%s: the reader (port %d) is closed" % (name, self.port))
        code = getattr(self._lib, name)(self.handle, *args)
        if code != 0:
            _raise(self._lib, code, name)

    def _secret_call(self, name: str, secrets: list[CArray], *args: Any) -> None:
        """A call that passes keys or a password: their C copies are wiped
        after it, whatever it returns."""
        try:
            self._call(name, *args)
        finally:
            for array in secrets:
                _wipe(array)

    def _counted(self, name: str, *args: Any, length_first: bool = True) -> bytes:
        out = _Counted()
        if length_first:
            self._call(name, *args, ctypes.byref(out.count), _ptr(out.buffer))
        else:
            self._call(name, *args, _ptr(out.buffer), ctypes.byref(out.count))
        return out.data()

    # ---- opening and closing ----
    def close(self) -> None:
        """Deselects the reader (kq_exit). A reader that is no longer the
        selected one (another open() selected another since) is left as it
        is; a second close does nothing."""
        if self.closed:
            return
        try:
            self._call("kq_exit")
        except (NoReader, InvalidArgument):
            pass
        finally:
            self.closed = True

    def __enter__(self) -> Reader:
        """The reader itself; leaving the block closes it."""
        return self

    def __exit__(self, exc_type: Optional[type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        """Closes the reader; a failure to close is raised only when the
        block itself did not fail."""
        try:
            self.close()
        except Error:
            if exc_type is None:
                raise

    def __repr__(self) -> str:
        return "<qir.Reader port=%d handle=%d%s>" % (self.port, self.handle,
                                                    " closed" if self.closed else "")

    # ---- reader control ----
    def version(self) -> bytes:
        """The reader's version data (trailing zero bytes dropped: the
        library gives no count)."""
        out = _out()
        self._call("kq_getver", _ptr(out))
        return bytes(out).rstrip(b"\0")

    def baud(self, code: int) -> None:
        """Sends a baud-rate code 0..255; its meaning is the reader's."""
        self._call("kq_baud", _uint("code", code, 8))

    def reset(self) -> None:
        """Resets the reader."""
        self._call("kq_reset")

    def autofind(self) -> None:
        """Automatic card search on."""
        self._call("kq_autofind")

    def unautofind(self) -> None:
        """Automatic card search off."""
        self._call("kq_unautofind")

    def beep(self, first: int, second: int, third: int) -> None:
        """Sounds the beeper; the three parameters (0..255 each) are the
        reader's."""
        self._call("kq_beep", _uint("first", first, 8), _uint("second", second, 8),
                   _uint("third", third, 8))

    def beep_err(self, first: int, second: int, third: int) -> None:
        """The error beep; only the low 4 bits of third are sent."""
        self._call("kq_beep_err", _uint("first", first, 8), _uint("second", second, 8),
                   _uint("third", third, 8))

    def led(self, led1: int, led2: int, param: int = 0) -> None:
        """LED selectors 0..2 (1 lights the LED); param goes unchanged."""
        self._call("kq_led", _uint("led1", led1, 8), _uint("led2", led2, 8),
                   _uint("param", param, 8))

    def screen(self, first_value: int, second_value: int, screen_byte: int = 0) -> None:
        """Two 32-bit display values (screen_byte has no effect)."""
        self._call("kq_screen", _uint("screen_byte", screen_byte, 8),
                   _uint("first_value", first_value, 32),
                   _uint("second_value", second_value, 32))

    def magnetic_stripe_set(self, settings: BytesLike) -> None:
        """The 11 settings bytes of the magnetic-stripe unit (byte 8 not 0)."""
        self._call("kq_MagneticStripe_set",
                   _ptr(_in(_view(settings, "settings", STRIPE_SETTINGS))))

    # ---- card slots ----
    def ic_poweron(self, slot: int, param: int = 0) -> bytes:
        """Powers the contact card in slot 0..31; returns its answer (ATR)."""
        return self._counted("kq_ic_poweron", _uint("param", param, 16), _uint("slot", slot, 8))

    def ic_poweroff(self, slot: int) -> None:
        """Powers the contact card in slot 0..31 off."""
        self._call("kq_ic_poweroff", _uint("slot", slot, 8))

    def rf_active(self, param: int = 0) -> bytes:
        """Activates the card in the contactless field; returns its answer."""
        return self._counted("kq_rf_active", _uint("param", param, 16))

    def rf_halt(self, param: int = 0) -> None:
        """Halts the card in the contactless field."""
        self._call("kq_rf_halt", _uint("param", param, 16))

    def apdu(self, slot: int, command: BytesLike) -> bytes:
        """One command APDU (0..261 bytes) to the card in slot 0..31 or 255;
        returns the reply as the reader passes it on (data, SW1 SW2)."""
        cmd = _view(command, "command")
        reply, length = _out(), ctypes.c_int32(0)
        self._call("kq_apdu", _uint("slot", slot, 8), len(cmd), _ptr(_in(cmd)),
                   ctypes.byref(length), _ptr(reply))
        return bytes(reply)[:length.value]

    def ic_type(self, slot: int, card_type: int) -> None:
        """The memory-card type code 0..9 of slot 0..31."""
        self._call("kq_ic_type", _uint("slot", slot, 8), _uint("card_type", card_type, 8))

    def ic_authenticate(self, slot: int, password: BytesLike) -> None:
        """Presents a memory card's password of 0..6 bytes."""
        pw = _view(password, "password")
        if len(pw) > PASSWORD_MAX:
            _refuse(Result.LENGTH, "password must be at most %d bytes, not %d"
                    % (PASSWORD_MAX, len(pw)))
        slot_arg = _uint("slot", slot, 8)
        copy = _in(pw)
        self._secret_call("kq_ic_authentication_pass", [copy], slot_arg, len(pw), _ptr(copy))

    def ic_read(self, slot: int, address: int, length: int) -> bytes:
        """Reads length (0..1080) bytes at a card address."""
        n = _uint("length", length, 32)
        out = _out(max(1, min(n, MAX_DATA)))
        self._call("kq_ic_read", _uint("slot", slot, 8), _uint("address", address, 16), n,
                   _ptr(out))
        return bytes(out)[:n]

    def ic_write(self, slot: int, address: int, data: BytesLike) -> None:
        """Writes bytes (at most 65529) at a card address."""
        raw = _view(data, "data")
        self._call("kq_ic_write", _uint("slot", slot, 8), _uint("address", address, 16),
                   len(raw), _ptr(_in(raw)))

    def id_card(self) -> bytes:
        """The identity card's data (can be longer than 255 bytes)."""
        return self._counted("kq_id_card", length_first=False)

    # ---- M1 cards ----
    def m1_active(self, param: int = 0) -> bytes:
        """Activates the M1 card in the field; returns the reader's answer."""
        return self._counted("kq_m1_active", _uint("param", param, 16))

    def m1_type(self, card_type: int) -> None:
        """Sends the M1 card type byte."""
        self._call("kq_m1_type", _uint("card_type", card_type, 8))

    def m1_authenticate(self, block: int, key: BytesLike, key_type: Union[str, int] = "A") -> None:
        """Authenticates to the sector of block with a 6-byte key, key A or B
        ("A", "B", or the type byte 0 or 1)."""
        if isinstance(key_type, str):
            if key_type.upper() not in ("A", "B"):
                _refuse(Result.INVALID, "key_type must be 'A' or 'B', not %r" % key_type)
            key_type = 0 if key_type.upper() == "A" else 1
        block_arg, type_arg = _uint("block", block, 8), _uint("key_type", key_type, 8)
        copy = _in(_view(key, "key", KEY_SIZE))
        self._secret_call("kq_m1_authentication_pass", [copy], block_arg, type_arg, _ptr(copy))

    def m1_read(self, block: int) -> bytes:
        """One block (16 bytes from a card that answers as it should)."""
        return self._counted("kq_m1_read", _uint("block", block, 8))

    def m1_write(self, block: int, data: BytesLike) -> None:
        """Writes one block of 16 bytes (trailers are refused: m1_changeb3)."""
        raw = _view(data, "data", BLOCK_SIZE)
        self._call("kq_m1_write", _uint("block", block, 8), len(raw), _ptr(_in(raw)))

    def m1_readval(self, block: int) -> int:
        """The value of a value block."""
        value = ctypes.c_int32(0)
        self._call("kq_m1_readval", _uint("block", block, 8), ctypes.byref(value))
        return value.value

    def m1_writeval(self, block: int, value: int) -> None:
        """Makes block a value block holding value (any 32-bit number)."""
        self._call("kq_m1_writeval", _uint("block", block, 8), _int32("value", value))

    def m1_increment(self, block: int, value: int) -> None:
        """Adds value (only its low 24 bits reach the card)."""
        self._call("kq_m1_increment", _uint("block", block, 8), _int32("value", value))

    def m1_decrement(self, block: int, value: int) -> None:
        """Subtracts value (only its low 24 bits reach the card)."""
        self._call("kq_m1_decrement", _uint("block", block, 8), _int32("value", value))

    def m1_changeb3(self, sector: int, key_a: BytesLike, access: BytesLike, gp_byte: int,
                    key_b: BytesLike) -> None:
        """Writes the trailer of sector 0..39: key A, the 3 access bytes (not
        checked: wrong ones can lock the sector for good), the
        general-purpose byte, key B."""
        acc = _view(access, "access", ACCESS_SIZE)
        sector_arg, gp_arg = _uint("sector", sector, 8), _uint("gp_byte", gp_byte, 8)
        a_view, b_view = _view(key_a, "key_a", KEY_SIZE), _view(key_b, "key_b", KEY_SIZE)
        copy_a, copy_b = _in(a_view), _in(b_view)
        self._secret_call("kq_m1_changeb3", [copy_a, copy_b], sector_arg, _ptr(copy_a),
                          acc[0], acc[1], acc[2], gp_arg, _ptr(copy_b))


@dataclass(frozen=True)
class ReaderInfo:
    """One attached reader as qir_list_readers reports it."""

    port: int  # 100..199 it has or would get; 0: none
    vendor_id: int
    product_id: int
    path: str
    node: str
    serial: str
    known: bool  # an earlier open found it: its port is fixed
    current: bool  # the reader selected now
    truncated: bool  # a text was longer than its field and is cut


def open(port: int = 100, simulate: bool = False) -> Reader:
    """Opens the reader on port 100..199 (the first one found is 100);
    simulate=True uses the simulated reader of libqir_sim."""
    lib = library(simulate)
    port = _int32("port", port)
    handle: int = lib.kq_init(port)
    if handle < 0:
        _raise(lib, handle, "open port %d" % port)
    return Reader(lib, port, handle)


def list_readers(simulate: bool = False) -> builtins.list[ReaderInfo]:
    """The attached readers, without opening or selecting any."""
    lib = library(simulate)
    capacity = 8
    while True:
        out = (_native.ReaderInfoStruct * capacity)()
        n: int = lib.qir_list_readers(out, capacity)
        if n < 0:
            _raise(lib, n, "list readers")
        if n <= capacity:
            break
        capacity = n

    def text(raw: bytes) -> str:
        return raw.decode("utf-8", "replace")

    return [ReaderInfo(port=r.port, vendor_id=r.vendor_id, product_id=r.product_id,
                       path=text(r.path), node=text(r.node), serial=text(r.serial),
                       known=bool(r.flags & _native.READER_KNOWN),
                       current=bool(r.flags & _native.READER_CURRENT),
                       truncated=bool(r.flags & _native.READER_TRUNCATED))
            for r in builtins.list(out)[:n]]


def stringtohex(text: Union[str, BytesLike], simulate: bool = False) -> bytes:
    """Hex text (shorter than 1024 bytes) to bytes, as kq_stringtohex does."""
    lib = library(simulate)
    raw = text.encode("utf-8") if isinstance(text, str) else _view(text, "text").tobytes()
    keep = ctypes.create_string_buffer(raw, len(raw) or 1)
    arg = _native.QirString(ctypes.cast(keep, ctypes.POINTER(ctypes.c_char)), len(raw))
    out = _out(_native.HEX_OUT)
    n: int = lib.kq_stringtohex(arg, _ptr(out))
    if n < 0:
        _raise(lib, n, "stringtohex")
    return bytes(out)[:n]


def dll_version(simulate: bool = False) -> str:
    """The fixed version text of kq_getdllver ("dll_V2.0.0.1")."""
    s = library(simulate).kq_getdllver()
    version: str = ctypes.string_at(s.bytes, s.length).decode("ascii", "replace")
    return version


def library_version(simulate: bool = False) -> str:
    """The library's own version (qir_version), e.g. "2.0.0.1"."""
    version: str = library(simulate).qir_version().decode("ascii", "replace")
    return version


def strerror(code: int, simulate: bool = False) -> str:
    """The library's text for a result code (qir_strerror)."""
    return library(simulate).strerror(code)

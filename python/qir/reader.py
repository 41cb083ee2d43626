"""Readers, the reader listing and the utilities, over the C library."""

from __future__ import annotations

import builtins
import ctypes
import os
from dataclasses import dataclass
from typing import Optional, Union

from . import _native
from ._native import MAX_DATA, Library, library
from .errors import Error, InvalidArgument, NoReader, Result, make_error

BytesLike = Union[bytes, bytearray, memoryview]

KEY_SIZE = 6
STRIPE_SETTINGS = 11


def _raise(lib: Library, code: int, what: str) -> None:
    raise make_error(code, lib.strerror(code), what)


def _uint(lib: Library, name: str, value: int, bits: int) -> int:
    """An integer argument, refused when it does not fit the C type (the C
    library would read only its low bits)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int" % name)
    if not 0 <= value < (1 << bits):
        _raise(lib, Result.INVALID, "%s must be 0..%d" % (name, (1 << bits) - 1))
    return value


def _int32(lib: Library, name: str, value: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int" % name)
    if not -(1 << 31) <= value < (1 << 31):
        _raise(lib, Result.INVALID, "%s must fit 32 bits" % name)
    return value


def _in(data: BytesLike, name: str = "data", size: Optional[int] = None,
        lib: Optional[Library] = None) -> ctypes.Array:
    """A C copy of bytes the library reads; `size`: the count it reads."""
    raw = bytes(data)
    if size is not None and len(raw) != size:
        assert lib is not None
        _raise(lib, Result.INVALID, "%s must be %d bytes, not %d" % (name, size, len(raw)))
    return (ctypes.c_uint8 * max(len(raw), 1)).from_buffer_copy(raw or b"\0")


def _out(size: int = MAX_DATA) -> ctypes.Array:
    return (ctypes.c_uint8 * size)()


def _ptr(array: ctypes.Array):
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
    refuses; argument values the C types cannot hold raise InvalidArgument
    before anything is sent."""

    def __init__(self, lib: Library, port: int, handle: int):
        self._lib = lib
        self.port = port
        self.handle = handle
        self.closed = False

    # ---- plumbing ----
    def _call(self, name: str, *args) -> None:
        code = getattr(self._lib, name)(self.handle, *args)
        if code != 0:
            _raise(self._lib, code, name)

    def _u8(self, name: str, value: int) -> int:
        return _uint(self._lib, name, value, 8)

    def _u16(self, name: str, value: int) -> int:
        return _uint(self._lib, name, value, 16)

    def _counted(self, name: str, *args, length_first: bool = True) -> bytes:
        out = _Counted()
        if length_first:
            self._call(name, *args, ctypes.byref(out.count), _ptr(out.buffer))
        else:
            self._call(name, *args, _ptr(out.buffer), ctypes.byref(out.count))
        return out.data()

    # ---- opening and closing ----
    def close(self) -> None:
        """Deselects the reader (kq_exit). A reader that is no longer the
        selected one (closed before, or another open() selected since) is
        left as it is; a second close does nothing."""
        if self.closed:
            return
        self.closed = True
        try:
            self._call("kq_exit")
        except (NoReader, InvalidArgument):
            pass

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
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
        """Sends a baud-rate code; its meaning is the reader's."""
        self._call("kq_baud", self._u8("code", code))

    def reset(self) -> None:
        self._call("kq_reset")

    def autofind(self) -> None:
        """Automatic card search on."""
        self._call("kq_autofind")

    def unautofind(self) -> None:
        """Automatic card search off."""
        self._call("kq_unautofind")

    def beep(self, first: int, second: int, third: int) -> None:
        self._call("kq_beep", self._u8("first", first), self._u8("second", second),
                   self._u8("third", third))

    def beep_err(self, first: int, second: int, third: int) -> None:
        """The error beep; only the low 4 bits of third are sent."""
        self._call("kq_beep_err", self._u8("first", first), self._u8("second", second),
                   self._u8("third", third))

    def led(self, led1: int, led2: int, param: int = 0) -> None:
        """LED selectors 0..2 (1 lights the LED); param goes unchanged."""
        self._call("kq_led", self._u8("led1", led1), self._u8("led2", led2),
                   self._u8("param", param))

    def screen(self, first_value: int, second_value: int, screen_byte: int = 0) -> None:
        """Two 32-bit display values (screen_byte has no effect)."""
        self._call("kq_screen", self._u8("screen_byte", screen_byte),
                   _uint(self._lib, "first_value", first_value, 32),
                   _uint(self._lib, "second_value", second_value, 32))

    def magnetic_stripe_set(self, settings: BytesLike) -> None:
        """The 11 settings bytes of the magnetic-stripe unit (byte 8 not 0)."""
        self._call("kq_MagneticStripe_set",
                   _ptr(_in(settings, "settings", STRIPE_SETTINGS, self._lib)))

    # ---- card slots ----
    def ic_poweron(self, slot: int, param: int = 0) -> bytes:
        """Powers the contact card in slot 0..31; returns its answer (ATR)."""
        return self._counted("kq_ic_poweron", self._u16("param", param), self._u8("slot", slot))

    def ic_poweroff(self, slot: int) -> None:
        self._call("kq_ic_poweroff", self._u8("slot", slot))

    def rf_active(self, param: int = 0) -> bytes:
        """Activates the card in the contactless field; returns its answer."""
        return self._counted("kq_rf_active", self._u16("param", param))

    def rf_halt(self, param: int = 0) -> None:
        self._call("kq_rf_halt", self._u16("param", param))

    def apdu(self, slot: int, command: BytesLike) -> bytes:
        """One command APDU (0..261 bytes) to the card in slot 0..31 or 255;
        returns the reply as the reader passes it on (data, SW1 SW2)."""
        cmd = bytes(command)
        reply, length = _out(), ctypes.c_int32(0)
        self._call("kq_apdu", self._u8("slot", slot), len(cmd), _ptr(_in(cmd)),
                   ctypes.byref(length), _ptr(reply))
        return bytes(reply)[:length.value]

    def ic_type(self, slot: int, card_type: int) -> None:
        """The memory-card type code 0..9 of slot 0..31."""
        self._call("kq_ic_type", self._u8("slot", slot), self._u8("card_type", card_type))

    def ic_authenticate(self, slot: int, password: BytesLike) -> None:
        """Presents a memory card's password of 0..6 bytes."""
        pw = bytes(password)
        if len(pw) > 255:
            _raise(self._lib, Result.LENGTH, "password of %d bytes" % len(pw))
        self._call("kq_ic_authentication_pass", self._u8("slot", slot), len(pw), _ptr(_in(pw)))

    def ic_read(self, slot: int, address: int, length: int) -> bytes:
        """Reads length (0..1080) bytes at a card address."""
        n = _uint(self._lib, "length", length, 32)
        out = _out(max(1, min(n, MAX_DATA)))
        self._call("kq_ic_read", self._u8("slot", slot), self._u16("address", address), n,
                   _ptr(out))
        return bytes(out)[:n]

    def ic_write(self, slot: int, address: int, data: BytesLike) -> None:
        """Writes bytes (at most 65529) at a card address."""
        raw = bytes(data)
        self._call("kq_ic_write", self._u8("slot", slot), self._u16("address", address),
                   len(raw), _ptr(_in(raw)))

    def id_card(self) -> bytes:
        """The identity card's data (can be longer than 255 bytes)."""
        return self._counted("kq_id_card", length_first=False)

    # ---- M1 cards ----
    def m1_active(self, param: int = 0) -> bytes:
        """Activates the M1 card in the field; returns the reader's answer."""
        return self._counted("kq_m1_active", self._u16("param", param))

    def m1_type(self, card_type: int) -> None:
        self._call("kq_m1_type", self._u8("card_type", card_type))

    def m1_authenticate(self, block: int, key: BytesLike, key_type: Union[str, int] = "A") -> None:
        """Authenticates to the sector of block with a 6-byte key, key A or B."""
        if isinstance(key_type, str):
            if key_type.upper() not in ("A", "B"):
                _raise(self._lib, Result.INVALID, "key_type must be 'A' or 'B'")
            key_type = 0 if key_type.upper() == "A" else 1
        self._call("kq_m1_authentication_pass", self._u8("block", block),
                   self._u8("key_type", key_type), _ptr(_in(key, "key", KEY_SIZE, self._lib)))

    def m1_read(self, block: int) -> bytes:
        """One block (16 bytes from a card that answers as it should)."""
        return self._counted("kq_m1_read", self._u8("block", block))

    def m1_write(self, block: int, data: BytesLike) -> None:
        """Writes one block (16 bytes; trailers are refused: m1_changeb3)."""
        raw = bytes(data)
        self._call("kq_m1_write", self._u8("block", block), len(raw), _ptr(_in(raw)))

    def m1_readval(self, block: int) -> int:
        value = ctypes.c_int32(0)
        self._call("kq_m1_readval", self._u8("block", block), ctypes.byref(value))
        return value.value

    def m1_writeval(self, block: int, value: int) -> None:
        self._call("kq_m1_writeval", self._u8("block", block), _int32(self._lib, "value", value))

    def m1_increment(self, block: int, value: int) -> None:
        """Adds value (only its low 24 bits reach the card)."""
        self._call("kq_m1_increment", self._u8("block", block), _int32(self._lib, "value", value))

    def m1_decrement(self, block: int, value: int) -> None:
        """Subtracts value (only its low 24 bits reach the card)."""
        self._call("kq_m1_decrement", self._u8("block", block), _int32(self._lib, "value", value))

    def m1_changeb3(self, sector: int, key_a: BytesLike, access: BytesLike, gp_byte: int,
                    key_b: BytesLike) -> None:
        """Writes the trailer of sector 0..39: key A, the 3 access bytes (not
        checked: wrong ones can lock the sector for good), the
        general-purpose byte, key B."""
        acc = bytes(access)
        if len(acc) != 3:
            _raise(self._lib, Result.INVALID, "access must be 3 bytes, not %d" % len(acc))
        self._call("kq_m1_changeb3", self._u8("sector", sector),
                   _ptr(_in(key_a, "key_a", KEY_SIZE, self._lib)), acc[0], acc[1], acc[2],
                   self._u8("gp_byte", gp_byte), _ptr(_in(key_b, "key_b", KEY_SIZE, self._lib)))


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
    port = _int32(lib, "port", port)
    handle = lib.kq_init(port)
    if handle < 0:
        _raise(lib, handle, "open port %d" % port)
    return Reader(lib, port, handle)


def list_readers(simulate: bool = False) -> "list[ReaderInfo]":
    """The attached readers, without opening or selecting any."""
    lib = library(simulate)
    capacity = 8
    while True:
        out = (_native.ReaderInfoStruct * capacity)()
        n = lib.qir_list_readers(out, capacity)
        if n < 0:
            _raise(lib, n, "list readers")
        if n <= capacity:
            break
        capacity = n
    text = lambda raw: raw.decode("utf-8", "replace")  # noqa: E731
    return [ReaderInfo(port=r.port, vendor_id=r.vendor_id, product_id=r.product_id,
                       path=text(r.path), node=text(r.node), serial=text(r.serial),
                       known=bool(r.flags & _native.READER_KNOWN),
                       current=bool(r.flags & _native.READER_CURRENT),
                       truncated=bool(r.flags & _native.READER_TRUNCATED))
            for r in builtins.list(out)[:n]]


def stringtohex(text: Union[str, BytesLike], simulate: bool = False) -> bytes:
    """Hex text (shorter than 1024 bytes) to bytes, as kq_stringtohex does."""
    lib = library(simulate)
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    keep = ctypes.create_string_buffer(raw, len(raw) or 1)
    arg = _native.QirString(ctypes.cast(keep, ctypes.POINTER(ctypes.c_char)), len(raw))
    out = _out(_native.HEX_OUT)
    n = lib.kq_stringtohex(arg, _ptr(out))
    if n < 0:
        _raise(lib, n, "stringtohex")
    return bytes(out)[:n]


def dll_version(simulate: bool = False) -> str:
    """The fixed version text of kq_getdllver ("dll_V2.0.0.1")."""
    s = library(simulate).kq_getdllver()
    return ctypes.string_at(s.bytes, s.length).decode("ascii", "replace")


def library_version(simulate: bool = False) -> str:
    """The library's own version (qir_version), e.g. "2.0.0.1"."""
    return library(simulate).qir_version().decode("ascii", "replace")


def strerror(code: int, simulate: bool = False) -> str:
    """The library's text for a result code (qir_strerror)."""
    return library(simulate).strerror(code)

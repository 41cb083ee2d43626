"""Result codes and the exceptions that carry them."""

from __future__ import annotations

from enum import IntEnum
from typing import Optional


class Result(IntEnum):
    """The library's result codes (qir.h)."""

    OK = 0
    NO_READER = -16
    TIMEOUT = -17
    RANGE = -34
    LENGTH = -50
    WRITE = -65
    READER_REFUSED = 100
    INVALID = 124
    OVERLONG = -90


# The names qir.h gives the codes.
_NAMES = {
    Result.OK: "QIR_OK",
    Result.NO_READER: "QIR_E_NO_READER",
    Result.TIMEOUT: "QIR_E_TIMEOUT",
    Result.RANGE: "QIR_E_RANGE",
    Result.LENGTH: "QIR_E_LENGTH",
    Result.WRITE: "QIR_E_WRITE",
    Result.READER_REFUSED: "QIR_READER_REFUSED",
    Result.INVALID: "QIR_E_INVALID",
    Result.OVERLONG: "QIR_E_OVERLONG",
}


def result_name(code: int) -> str:
    """The name of a result code in qir.h ("QIR_READER_REFUSED"); "" for a
    code the header does not define."""
    try:
        return _NAMES[Result(code)]
    except ValueError:
        return ""


class Error(Exception):
    """A failure, with its result code.

    `code` is the result code and `name` its name in qir.h
    ("QIR_READER_REFUSED"). `what` says what failed: the library function
    called, or for an argument the binding refused before calling the
    library, what is wrong with it. `text` is the library's own text for
    the code (qir_strerror) when the library gave the code, and empty when
    the binding refused the argument itself."""

    code: int = 0

    def __init__(self, code: int, text: str, what: str = "") -> None:
        self.code = code
        self.name = result_name(code)
        self.text = text
        self.what = what
        if not text:
            message = what
        elif what:
            message = "%s: %s (%d)" % (what, text, code)
        else:
            message = "%s (%d)" % (text, code)
        super().__init__(message)


class NoReader(Error):
    """No reader selected (closed), found, or answering the opening request."""


class Timeout(Error):
    """No answer from the reader in time."""


class OutOfRange(Error):
    """Port number out of 100..199, or no reader under that port."""


class WriteFailed(Error):
    """Writing to the reader failed, even after reopening it."""


class AnswerTooLong(Error):
    """The reader's answer grew past 1080 data bytes and was discarded."""


class ReaderRefused(Error):
    """The reader (or the card) refused the command."""


class InvalidArgument(Error, ValueError):
    """Wrong reader handle, or an argument out of range."""


class InvalidLength(InvalidArgument):
    """A data length out of range."""


_CLASSES: dict[Result, type[Error]] = {
    Result.NO_READER: NoReader,
    Result.TIMEOUT: Timeout,
    Result.RANGE: OutOfRange,
    Result.LENGTH: InvalidLength,
    Result.WRITE: WriteFailed,
    Result.OVERLONG: AnswerTooLong,
    Result.READER_REFUSED: ReaderRefused,
    Result.INVALID: InvalidArgument,
}


def error_class(code: int) -> type[Error]:
    """The exception class of a result code (Error for codes without one)."""
    try:
        return _CLASSES[Result(code)]
    except (ValueError, KeyError):
        return Error


def make_error(code: int, text: str, what: Optional[str] = None) -> Error:
    """The exception of a result code the library returned, with its text."""
    return error_class(code)(code, text, what or "")


def refused_argument(code: int, what: str) -> Error:
    """The exception of an argument the binding refuses before the library
    is called: `what` says what is wrong; no library text is attached."""
    return error_class(code)(code, "", what)

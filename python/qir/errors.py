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


class Error(Exception):
    """A failure the library reported: `code` is its result code, `text` the
    library's own text for it (qir_strerror)."""

    code: int = 0

    def __init__(self, code: int, text: str, what: str = ""):
        self.code = code
        self.text = text
        self.what = what
        super().__init__("%s: %s (%d)" % (what, text, code) if what else "%s (%d)" % (text, code))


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


_CLASSES = {
    Result.NO_READER: NoReader,
    Result.TIMEOUT: Timeout,
    Result.RANGE: OutOfRange,
    Result.LENGTH: InvalidLength,
    Result.WRITE: WriteFailed,
    Result.OVERLONG: AnswerTooLong,
    Result.READER_REFUSED: ReaderRefused,
    Result.INVALID: InvalidArgument,
}


def error_class(code: int) -> type:
    """The exception class of a result code (Error for codes without one)."""
    try:
        return _CLASSES[Result(code)]
    except (ValueError, KeyError):
        return Error


def make_error(code: int, text: str, what: Optional[str] = None) -> Error:
    return error_class(code)(code, text, what or "")

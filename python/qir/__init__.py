"""Python binding of the qir library (USB HID smart-card reader), over ctypes.

    import qir
    with qir.open(simulate=True) as reader:
        print(reader.version())

Loads libqir (or libqir_sim with simulate=True) from the directory named by
QIR_LIBRARY_DIR, else from the source tree's build directory, else from the
installed location. Failures are raised as subclasses of qir.Error. The
library serialises its calls, so a Reader may be used from several threads.
"""

from __future__ import annotations

from .errors import (AnswerTooLong, Error, InvalidArgument, InvalidLength, NoReader, OutOfRange, ReaderRefused,
                     Result, Timeout, WriteFailed, error_class, result_name)
from ._native import LibraryNotFound, MAX_DATA
from .reader import Reader, ReaderInfo, dll_version, library_version, list_readers, open, strerror, stringtohex

__version__ = "2.0.0.1"  # the library's version, which this binding comes with

__all__ = [
    "AnswerTooLong", "Error", "InvalidArgument", "InvalidLength", "NoReader", "OutOfRange", "ReaderRefused",
    "Result", "Timeout", "WriteFailed", "error_class", "result_name", "LibraryNotFound", "MAX_DATA", "Reader",
    "ReaderInfo", "dll_version", "library_version", "list_readers", "open", "strerror",
    "stringtohex",
]

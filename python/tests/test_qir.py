"""The binding against libqir_sim: calls and results, M1 and APDU sessions,
the error classes, the listing and the utilities."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import qir

PACKAGE_DIR = Path(__file__).resolve().parent.parent
KEY = bytes(6 * [0xFF])  # the transport key of a factory-fresh card
STRIPE = bytes.fromhex("0102040810204080030000")

# method, arguments, expected return value or exception class
CALLS = [
    ("version", (), b"QIR-SIM V1.0"),
    ("baud", (3,), None),
    ("baud", (8,), qir.ReaderRefused),  # the simulated reader knows codes 0..7
    ("baud", (0x103,), qir.InvalidArgument),  # would reach the reader as 3
    ("beep", (1, 2, 3), None),
    ("beep_err", (1, 2, 0xFF), None),
    ("led", (1, 0, 5), None),
    ("led", (3, 0, 0), qir.InvalidArgument),
    ("screen", (0x12345678, 1), None),
    ("screen", (1 << 32, 1), qir.InvalidArgument),
    ("magnetic_stripe_set", (STRIPE,), None),
    ("magnetic_stripe_set", (STRIPE[:8] + b"\0" + STRIPE[9:],), qir.InvalidArgument),
    ("magnetic_stripe_set", (STRIPE[:10],), qir.InvalidArgument),
    ("autofind", (), None),
    ("unautofind", (), None),
    ("ic_poweron", (0,), bytes.fromhex("3b6800005149522d43505531")),
    ("ic_poweron", (32,), qir.InvalidArgument),
    ("ic_poweron", (256,), qir.InvalidArgument),  # would reach the reader as slot 0
    ("ic_poweroff", (0,), None),
    ("apdu", (40, b""), qir.InvalidArgument),
    ("apdu", (0, bytes(262)), qir.InvalidLength),
    ("apdu", (40, bytes(300)), qir.InvalidArgument),  # the slot is tested first
    ("ic_type", (1, 10), qir.InvalidArgument),
    ("ic_authenticate", (1, bytes(7)), qir.InvalidLength),
    ("ic_read", (1, 0, qir.MAX_DATA + 1), qir.InvalidLength),
    ("m1_write", (3, bytes(16)), qir.InvalidArgument),  # a sector trailer
    ("m1_write", (1, bytes(58)), qir.InvalidLength),
    ("m1_authenticate", (4, KEY, 2), qir.InvalidArgument),
    ("m1_authenticate", (4, KEY, "C"), qir.InvalidArgument),
    ("m1_authenticate", (4, KEY[:5]), qir.InvalidArgument),  # the library reads 6
    ("m1_changeb3", (40, KEY, b"\xff\x07\x80", 0x69, KEY), qir.InvalidArgument),
    ("m1_changeb3", (1, KEY, b"\xff\x07", 0x69, KEY), qir.InvalidArgument),
]


@pytest.mark.parametrize("method,args,expected", CALLS,
                         ids=["%s%r" % (c[0], c[1])[:60] for c in CALLS])
def test_calls_and_results(reader, method, args, expected):
    call = getattr(reader, method)
    if isinstance(expected, type):
        with pytest.raises(expected) as raised:
            call(*args)
        assert raised.value.code == {qir.InvalidLength: qir.Result.LENGTH,
                                     qir.InvalidArgument: qir.Result.INVALID,
                                     qir.ReaderRefused: qir.Result.READER_REFUSED}[expected]
        assert raised.value.text == qir.strerror(raised.value.code)
    else:
        assert call(*args) == expected


def test_m1_write_read_and_value_round_trip(reader):
    answer = reader.m1_active()
    assert answer[:4] == bytes.fromhex("5a1c3e91")  # the card's UID leads the answer
    with pytest.raises(qir.ReaderRefused):
        reader.m1_read(4)  # not authenticated yet
    reader.m1_active()
    reader.m1_authenticate(4, KEY, key_type="A")
    data = os.urandom(16)
    reader.m1_write(5, data)
    assert reader.m1_read(5) == data
    reader.m1_writeval(6, 100)
    reader.m1_increment(6, 5)
    reader.m1_decrement(6, 2)
    assert reader.m1_readval(6) == 103
    reader.m1_writeval(6, -1)
    assert reader.m1_readval(6) == -1
    with pytest.raises(qir.ReaderRefused):
        reader.m1_read(8)  # another sector


def test_apdu_exchange_with_the_cpu_card(reader):
    reader.ic_poweron(0)
    select = bytes.fromhex("00A4040008") + b"\xf0qir.APP"
    reply = reader.apdu(0, select)
    assert reply[0] == 0x61  # response bytes waiting
    waiting = reply[1]
    reply = reader.apdu(0, bytes([0x00, 0xC0, 0x00, 0x00, waiting]))
    assert len(reply) == waiting + 2
    assert reply[-2:] == b"\x90\x00"
    reader.ic_poweroff(0)


def test_memory_card_read_write(reader):
    reader.ic_type(1, 3)
    reader.ic_poweron(1)
    reader.ic_authenticate(1, b"123456")
    reader.ic_write(1, 0x120, b"\x01\x02\x03")
    assert reader.ic_read(1, 0x120, 3) == b"\x01\x02\x03"
    with pytest.raises(qir.ReaderRefused):
        reader.ic_authenticate(1, b"654321")


def test_answers_longer_than_255_bytes_keep_their_length(reader):
    data = reader.id_card()  # the count byte alone says 300 % 256
    assert len(data) == 300
    assert data.startswith("SAMPLE HOLDER".encode("utf-16-le"))


def test_error_classes_where_they_arise(reader):
    for port in (99, 200):
        with pytest.raises(qir.OutOfRange):
            qir.open(port=port, simulate=True)
    with pytest.raises(qir.OutOfRange):
        qir.open(port=101, simulate=True)  # no second reader: selects it all the same
    with pytest.raises(qir.InvalidArgument) as raised:
        reader.version()  # so this handle is refused
    assert raised.value.code == 124
    again = qir.open(port=100, simulate=True)
    assert again.version() == b"QIR-SIM V1.0"
    again.close()
    with pytest.raises(qir.NoReader) as raised:
        again.version()  # after kq_exit nothing is selected
    assert raised.value.code == -16 and raised.value.text == qir.strerror(-16)


@pytest.mark.parametrize("code,cls", [(-17, qir.Timeout), (-65, qir.WriteFailed),
                                      (-90, qir.AnswerTooLong)])
def test_failures_the_simulated_reader_never_gives(reader, monkeypatch, code, cls):
    # A silent reader, a failing write and an over-long answer cannot be had
    # from libqir_sim: the function stands in for the library returning them.
    monkeypatch.setattr(reader._lib, "kq_getver", lambda *args: code)
    with pytest.raises(cls) as raised:
        reader.version()
    assert isinstance(raised.value, qir.Error)
    assert raised.value.code == code
    assert raised.value.text == qir.strerror(code)


def test_each_result_code_has_its_class_and_the_library_text():
    classes = {qir.Result.NO_READER: qir.NoReader, qir.Result.TIMEOUT: qir.Timeout,
               qir.Result.RANGE: qir.OutOfRange, qir.Result.LENGTH: qir.InvalidLength,
               qir.Result.WRITE: qir.WriteFailed, qir.Result.READER_REFUSED: qir.ReaderRefused,
               qir.Result.OVERLONG: qir.AnswerTooLong,
               qir.Result.INVALID: qir.InvalidArgument}
    for code, cls in classes.items():
        assert qir.error_class(code) is cls
    assert qir.error_class(-1000) is qir.Error
    assert issubclass(qir.InvalidArgument, ValueError)
    # qir_strerror is a real export, reached through ctypes in both libraries
    for simulate in (False, True):
        texts = {qir.strerror(c, simulate=simulate) for c in qir.Result}
        assert len(texts) == len(qir.Result)
        assert qir.strerror(-17, simulate=simulate) == "no answer from the reader in time"
        assert qir.strerror(-1000, simulate=simulate) == "unknown result code"


def test_listing_leaves_the_open_reader_working(reader):
    readers = qir.list_readers(simulate=True)
    assert [(r.port, r.vendor_id, r.product_id, r.known, r.current) for r in readers] == [
        (100, 0x1212, 0x1212, True, True)]
    assert readers[0].path and readers[0].serial == "SIM0001"
    assert reader.version() == b"QIR-SIM V1.0"


@pytest.mark.parametrize("text,expected", [
    ("1A2b", bytes.fromhex("1A2B")),
    ("abc", bytes.fromhex("ABC0")),
    ("", b""),
    ("0x1F", bytes.fromhex("211F")),  # no prefix: 'X' counts 33
    ("G0", b"\x00"),
    (b"\x80\x41", b"\x0a"),
])
def test_stringtohex(text, expected):
    assert qir.stringtohex(text) == expected


def test_utilities_of_both_libraries():
    with pytest.raises(qir.InvalidLength):
        qir.stringtohex("0" * 1024)
    for simulate in (False, True):
        assert qir.dll_version(simulate=simulate) == "dll_V2.0.0.1"
        assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", qir.library_version(simulate=simulate))


def run_python(code, env_dir):
    env = dict(os.environ, QIR_LIBRARY_DIR=str(env_dir))
    return subprocess.run([sys.executable, "-c", code], cwd=PACKAGE_DIR, env=env,
                          capture_output=True, text=True, timeout=60)


def test_loading_from_qir_library_dir(tmp_path):
    build = os.environ.get("QIR_LIBRARY_DIR")
    if build:
        done = run_python("import qir; print(qir.dll_version())", build)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "dll_V2.0.0.1\n"
    missing = run_python("import qir; qir.dll_version()", tmp_path)
    assert missing.returncode != 0
    assert "LibraryNotFound" in missing.stderr and str(tmp_path) in missing.stderr

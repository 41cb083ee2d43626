"""The binding against libqir_sim: calls and results, M1 and APDU sessions,
the error classes, the listing and the utilities."""

import ctypes
import inspect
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

# Who refused an argument: the library (its result code and text), or the
# binding itself before calling the library (no library text).
LIB, BINDING = "library", "binding"

# method, arguments, expected return value, or exception class and who raised it
CALLS = [
    ("version", (), b"QIR-SIM V1.0"),
    ("baud", (3,), None),
    ("baud", (8,), (qir.ReaderRefused, LIB)),  # the simulated reader knows codes 0..7
    ("baud", (0x103,), (qir.InvalidArgument, BINDING)),  # would reach the reader as 3
    ("beep", (1, 2, 3), None),
    ("beep_err", (1, 2, 0xFF), None),
    ("led", (1, 0, 5), None),
    ("led", (3, 0, 0), (qir.InvalidArgument, LIB)),
    ("screen", (0x12345678, 1), None),
    ("screen", (1 << 32, 1), (qir.InvalidArgument, BINDING)),
    ("magnetic_stripe_set", (STRIPE,), None),
    ("magnetic_stripe_set", (STRIPE[:8] + b"\0" + STRIPE[9:],), (qir.InvalidArgument, LIB)),
    ("magnetic_stripe_set", (STRIPE[:10],), (qir.InvalidLength, BINDING)),
    ("autofind", (), None),
    ("unautofind", (), None),
    ("ic_poweron", (0,), bytes.fromhex("3b6800005149522d43505531")),
    ("ic_poweron", (32,), (qir.InvalidArgument, LIB)),
    ("ic_poweron", (256,), (qir.InvalidArgument, BINDING)),  # would reach the reader as slot 0
    ("ic_poweroff", (0,), None),
    ("apdu", (40, b""), (qir.InvalidArgument, LIB)),
    ("apdu", (0, bytes(262)), (qir.InvalidLength, LIB)),
    ("apdu", (40, bytes(300)), (qir.InvalidArgument, LIB)),  # the slot is tested first
    ("ic_type", (1, 10), (qir.InvalidArgument, LIB)),
    ("ic_authenticate", (1, bytes(7)), (qir.InvalidLength, LIB)),
    ("ic_authenticate", (1, bytes(256)), (qir.InvalidLength, BINDING)),  # its length is one byte
    ("ic_read", (1, 0, qir.MAX_DATA + 1), (qir.InvalidLength, LIB)),
    ("m1_write", (3, bytes(16)), (qir.InvalidArgument, LIB)),  # a sector trailer
    ("m1_write", (1, bytes(15)), (qir.InvalidLength, BINDING)),  # a block is 16 bytes
    ("m1_write", (1, bytes(58)), (qir.InvalidLength, BINDING)),
    ("m1_authenticate", (4, KEY, 2), (qir.InvalidArgument, LIB)),
    ("m1_authenticate", (4, KEY, "C"), (qir.InvalidArgument, BINDING)),
    ("m1_authenticate", (4, KEY[:5]), (qir.InvalidLength, BINDING)),  # the library reads 6
    ("m1_authenticate", (4, KEY + b"\0"), (qir.InvalidLength, BINDING)),
    ("m1_changeb3", (40, KEY, b"\xff\x07\x80", 0x69, KEY), (qir.InvalidArgument, LIB)),
    ("m1_changeb3", (1, KEY, b"\xff\x07", 0x69, KEY), (qir.InvalidLength, BINDING)),
    ("m1_changeb3", (1, KEY, b"\xff\x07\x80", 0x69, KEY[:4]), (qir.InvalidLength, BINDING)),
]

NAMES = {qir.InvalidLength: ("QIR_E_LENGTH", -50), qir.InvalidArgument: ("QIR_E_INVALID", 124),
         qir.ReaderRefused: ("QIR_READER_REFUSED", 100)}


@pytest.mark.parametrize("method,args,expected", CALLS,
                         ids=["%s%r" % (c[0], c[1])[:60] for c in CALLS])
def test_calls_and_results(reader, method, args, expected):
    call = getattr(reader, method)
    if isinstance(expected, tuple):
        cls, by = expected
        with pytest.raises(cls) as raised:
            call(*args)
        e = raised.value
        assert type(e) is cls
        assert (e.name, e.code) == NAMES[cls]
        if by == LIB:
            assert e.text == qir.strerror(e.code) and e.what.startswith("kq_")
        else:  # what is wrong with the argument, and nothing of the library
            assert e.text == "" and str(e) == e.what
            assert qir.strerror(e.code) not in str(e) and "kq_" not in str(e)
    else:
        assert call(*args) == expected


def spy_on(monkeypatch, lib, name):
    """Records the calls of one C function and still makes them."""
    calls = []
    real = getattr(lib, name)

    def spy(*args):
        calls.append(args)
        return real(*args)
    monkeypatch.setattr(lib, name, spy)
    return calls


# Where bytes are meant, anything that is not a bytes-like object is refused
# before the library is called: bytes(16) of an int would be 16 zero bytes.
NOT_BYTES = [
    ("m1_write", (5, 16), "kq_m1_write"),
    ("m1_write", (5, "00" * 16), "kq_m1_write"),
    ("m1_write", (5, [0] * 16), "kq_m1_write"),
    ("m1_authenticate", (4, 6), "kq_m1_authentication_pass"),
    ("m1_changeb3", (1, 6, b"\xff\x07\x80", 0x69, KEY), "kq_m1_changeb3"),
    ("m1_changeb3", (1, KEY, 3, 0x69, KEY), "kq_m1_changeb3"),
    ("m1_changeb3", (1, KEY, b"\xff\x07\x80", 0x69, None), "kq_m1_changeb3"),
    ("apdu", (0, 5), "kq_apdu"),
    ("apdu", (0, True), "kq_apdu"),
    ("ic_write", (1, 0x120, 3), "kq_ic_write"),
    ("ic_authenticate", (1, 6), "kq_ic_authentication_pass"),
    ("magnetic_stripe_set", (11,), "kq_MagneticStripe_set"),
    ("baud", (b"\x03",), "kq_baud"),
    ("m1_read", (4.0,), "kq_m1_read"),
]


@pytest.mark.parametrize("method,args,function", NOT_BYTES,
                         ids=["%s%r" % (c[0], c[1])[:60] for c in NOT_BYTES])
def test_arguments_of_the_wrong_type_are_refused(reader, monkeypatch, method, args, function):
    calls = spy_on(monkeypatch, reader._lib, function)
    with pytest.raises(TypeError) as raised:
        getattr(reader, method)(*args)
    assert not isinstance(raised.value, qir.Error)
    assert calls == []


def test_bytes_like_objects_of_every_kind_are_taken(reader):
    import array
    reader.m1_active()
    reader.m1_authenticate(4, bytearray(KEY))
    reader.m1_authenticate(4, memoryview(KEY), key_type="a")
    for data in (bytes(range(16)), bytearray(range(16, 32)), memoryview(bytes(range(32, 48))),
                 array.array("I", range(4))):  # 4 x 4 bytes
        reader.m1_write(5, data)
        assert reader.m1_read(5) == bytes(data)
    with pytest.raises(TypeError):
        reader.m1_write(5, memoryview(bytes(32))[::2])  # not contiguous


A0 = bytes.fromhex("A0A1A2A3A4A5")
KEY_B = bytes.fromhex("778899AABBCC")

# method, arguments, the C function, and each key or password it is given:
# (its argument position after the handle, its bytes)
SECRETS = [
    ("m1_authenticate", (4, KEY), "kq_m1_authentication_pass", [(2, KEY)]),
    ("m1_authenticate", (4, A0), "kq_m1_authentication_pass", [(2, A0)]),  # refused
    ("m1_changeb3", (40, A0, b"\xff\x07\x80", 0x69, KEY_B), "kq_m1_changeb3",
     [(1, A0), (6, KEY_B)]),  # refused: sector 40
    ("ic_authenticate", (1, b"123456"), "kq_ic_authentication_pass", [(2, b"123456")]),
    ("ic_authenticate", (1, b"654321"), "kq_ic_authentication_pass", [(2, b"654321")]),  # refused
]


@pytest.mark.parametrize("method,args,function,secrets", SECRETS,
                         ids=["%s%r" % (c[0], c[1][:2])[:60] for c in SECRETS])
def test_key_copies_are_wiped_after_the_call(reader, monkeypatch, method, args, function, secrets):
    reader.ic_type(1, 3)
    reader.ic_poweron(1)
    reader.m1_active()
    seen, pointers = [], []
    real = getattr(reader._lib, function)

    def spy(handle, *c_args):
        for position, secret in secrets:
            pointers.append((c_args[position], len(secret)))
            seen.append(bytes(c_args[position][0:len(secret)]))
        return real(handle, *c_args)
    monkeypatch.setattr(reader._lib, function, spy)
    try:
        getattr(reader, method)(*args)
    except qir.Error:
        pass
    assert seen == [secret for _, secret in secrets]  # the library got the keys
    for pointer, n in pointers:  # and their copies are zero now
        assert bytes(pointer[0:n]) == bytes(n)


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
    version = (ctypes.c_uint8 * qir.MAX_DATA)()
    assert again._lib.kq_getver(again.handle, version) == qir.Result.NO_READER  # nothing selected
    with pytest.raises(qir.NoReader) as raised:
        again.version()
    assert raised.value.code == -16 and raised.value.name == "QIR_E_NO_READER"


def test_a_closed_reader_stays_closed_when_another_open_gets_its_handle():
    first = qir.open(port=100, simulate=True)
    first.close()
    second = qir.open(port=100, simulate=True)
    try:
        assert second.handle == first.handle  # the library cannot tell them apart
        for call in (first.version, lambda: first.m1_read(4), lambda: first.led(1, 0, 0)):
            with pytest.raises(qir.NoReader) as raised:
                call()
            assert "closed" in str(raised.value) and raised.value.text == ""
        first.close()  # a second close does nothing: the other stays selected
        assert second.version() == b"QIR-SIM V1.0"
    finally:
        second.close()


@pytest.mark.parametrize("code,cls", [(-17, qir.Timeout), (-65, qir.WriteFailed),
                                      (-90, qir.AnswerTooLong)])
def test_failures_the_simulated_reader_never_gives(reader, monkeypatch, code, cls):
    # A silent reader, a failing write and an over-long answer cannot be had
    # from libqir_sim: the function stands in for the library returning them.
    monkeypatch.setattr(reader._lib, "kq_getver", lambda *args: code)
    with pytest.raises(cls) as raised:
        reader.version()
    assert isinstance(raised.value, qir.Error)
    assert raised.value.code == code and raised.value.name == qir.result_name(code)
    assert raised.value.text == qir.strerror(code)
    assert str(raised.value) == "kq_getver: %s (%d)" % (qir.strerror(code), code)


def test_a_code_the_header_does_not_name(reader, monkeypatch):
    monkeypatch.setattr(reader._lib, "kq_getver", lambda *args: -1000)
    with pytest.raises(qir.Error) as raised:
        reader.version()
    assert type(raised.value) is qir.Error
    assert (raised.value.code, raised.value.name, raised.value.text) == (-1000, "", "unknown result code")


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
    # e.name is the code's name in the C header
    header = (PACKAGE_DIR.parent / "include" / "qir.h").read_text()
    defined = {m[0]: int(m[1]) for m in re.findall(r"#define (QIR_(?:E_\w+|OK|READER_REFUSED)) \(?(-?\d+)\)?",
                                                   header)}
    assert defined == {qir.result_name(c): int(c) for c in qir.Result}


def test_every_public_function_and_method_has_a_docstring():
    missing = []
    for name in qir.__all__:
        obj = getattr(qir, name)
        if callable(obj) and not inspect.getdoc(obj):
            missing.append(name)
        if inspect.isclass(obj) and obj.__module__.startswith("qir"):
            for member, value in vars(obj).items():
                if callable(value) and (not member.startswith("_") or member in ("__enter__", "__exit__")) \
                        and not inspect.getdoc(value):
                    missing.append("%s.%s" % (name, member))
    assert missing == []


def test_version_is_the_library_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", qir.__version__)
    assert qir.__version__ == qir.library_version(simulate=True)
    cmake = (PACKAGE_DIR.parent / "CMakeLists.txt").read_text()
    assert re.search(r"project\(qir VERSION %s " % re.escape(qir.__version__), cmake)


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

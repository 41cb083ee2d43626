#!/usr/bin/python3
"""What an application does through pcscd with the simulated reader's cards.

    session.py READER_NAME [CARDS_OUT_FILE]

The contact slot holds the sample CPU card, the contactless slot a factory
MIFARE Classic 1K card (every key FF FF FF FF FF FF). Writing "contact" and
"m1" to CARDS_OUT_FILE takes the cards out; emptying it puts them back.
Without the file (a reader on USB, whose cards the session cannot take
out) the cards stay in.
"""
import sys
import time

from smartcard.System import readers
from smartcard import scard

READER = sys.argv[1]
CARDS_OUT = sys.argv[2] if len(sys.argv) > 2 else None
CPU_ATR = [0x3B, 0x68, 0x00, 0x00] + list(b"QIR-CPU1")
STORAGE_1K_ATR = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06,
                  0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A]
APP_AID = [0xF0] + list(b"qir.APP")
UID = [0x5A, 0x1C, 0x3E, 0x91]
KEY_FF = [0xFF] * 6


def check(what, got, expected):
    if got != expected:
        sys.exit(f"session: {what}: {hexs(got)} instead of {hexs(expected)}")
    print(f"session: {what}: {hexs(got)}")


def hexs(value):
    if isinstance(value, int):
        return f"{value:04X}"
    return " ".join(f"{b:02X}" for b in value)


def slot(suffix):
    name = f"{READER} {suffix}"
    for r in readers():
        if str(r) == name:
            return r
    sys.exit(f"session: no reader {name!r} among {[str(r) for r in readers()]}")


def send(connection, apdu):
    data, sw1, sw2 = connection.transmit(apdu)
    return data, sw1 << 8 | sw2


def cpu_card():
    c = slot("00 00").createConnection()
    c.connect()
    check("CPU card ATR", c.getATR(), CPU_ATR)
    _, sw = send(c, [0x00, 0xA4, 0x04, 0x00, len(APP_AID)] + APP_AID)
    check("SELECT application: response waiting", sw & 0xFF00, 0x6100)
    fci, sw = send(c, [0x00, 0xC0, 0x00, 0x00, sw & 0xFF])
    check("GET RESPONSE", (fci[0], sw), (0x6F, 0x9000))
    _, sw = send(c, [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01])
    check("SELECT EF 0101", sw, 0x9000)
    data, sw = send(c, [0x00, 0xB0, 0x00, 0x00, 0x10])
    check("READ BINARY 16 bytes", data + [sw >> 8, sw & 0xFF], list(range(16)) + [0x90, 0x00])
    c.disconnect()


def mifare_card():
    c = slot("00 01").createConnection()
    c.connect()
    check("MIFARE 1K storage-card ATR", c.getATR(), STORAGE_1K_ATR)
    data, sw = send(c, [0xFF, 0xCA, 0x00, 0x00, 0x00])
    check("GET DATA UID", data + [sw >> 8, sw & 0xFF], UID + [0x90, 0x00])
    _, sw = send(c, [0xFF, 0xB0, 0x00, 0x04, 0x10])
    check("READ BINARY before authentication", sw, 0x6982)
    _, sw = send(c, [0xFF, 0x82, 0x00, 0x00, 0x06] + KEY_FF)
    check("LOAD KEY into slot 0", sw, 0x9000)
    _, sw = send(c, [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00])
    check("GENERAL AUTHENTICATE block 4, key A", sw, 0x9000)
    data, sw = send(c, [0xFF, 0xB0, 0x00, 0x04, 0x10])
    check("READ BINARY block 4", data + [sw >> 8, sw & 0xFF], [0] * 16 + [0x90, 0x00])
    block = list(range(0xA0, 0xB0))
    _, sw = send(c, [0xFF, 0xD6, 0x00, 0x05, 0x10] + block)
    check("UPDATE BINARY block 5", sw, 0x9000)
    data, sw = send(c, [0xFF, 0xB0, 0x00, 0x05, 0x10])
    check("READ BINARY block 5", data + [sw >> 8, sw & 0xFF], block + [0x90, 0x00])
    _, sw = send(c, [0xFF, 0xB0, 0x00, 0x08, 0x10])
    check("READ BINARY block 8 of another sector", sw, 0x6982)
    c.disconnect()


def wait_for(names, present, seconds=10):
    """Until every reader in `names` shows its card present (or absent)."""
    _, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    try:
        deadline = time.monotonic() + seconds
        while True:
            rv, states = scard.SCardGetStatusChange(
                context, 0, [(n, scard.SCARD_STATE_UNAWARE) for n in names])
            if rv != scard.SCARD_S_SUCCESS:
                sys.exit(f"session: SCardGetStatusChange: {scard.SCardGetErrorMessage(rv)}")
            flag = scard.SCARD_STATE_PRESENT if present else scard.SCARD_STATE_EMPTY
            if all(s[1] & flag for s in states):
                print(f"session: {', '.join(names)}: card {'present' if present else 'absent'}")
                return
            if time.monotonic() > deadline:
                sys.exit(f"session: cards not {'present' if present else 'absent'} within {seconds} s")
            time.sleep(0.1)
    finally:
        scard.SCardReleaseContext(context)


def set_cards_out(words):
    with open(CARDS_OUT, "w") as f:
        f.write("".join(w + "\n" for w in words))


names = [f"{READER} 00 00", f"{READER} 00 01"]
wait_for(names, present=True)
cpu_card()
mifare_card()
if CARDS_OUT:
    set_cards_out(["contact", "m1"])
    wait_for(names, present=False)
    set_cards_out([])
    wait_for(names, present=True)
    cpu_card()

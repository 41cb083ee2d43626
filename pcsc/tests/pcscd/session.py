#!/usr/bin/python3
"""What an application does through pcscd with the simulated reader's cards.

    session.py READER_NAME [CARDS_OUT_FILE]

The contact slot holds the sample CPU card, the contactless slot a factory
MIFARE Classic 1K card (every key FF FF FF FF FF FF). Writing "contact" and
"m1" to CARDS_OUT_FILE takes the cards out, "reader" pulls the reader out;
emptying it puts them back. Without the file (a reader on USB, whose cards
the session cannot take out) the cards stay in.

Beside the sessions, with the file: tables of what the driver answers: the
storage card's status words, the reader attributes (SCardGetAttrib), the
control codes (SCardControl); then keys loaded by one connection and used by
the next after pcscd powered the card down on its own, and the reader pulled
out.
"""
import struct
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
    if isinstance(value, (tuple, dict)):
        return repr(value)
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


# ---- the storage card's status words -----------------------------------

def authenticate(block, key_type=0x60, key_slot=0):
    return [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, block, key_type, key_slot]


def read(block):
    return [0xFF, 0xB0, 0x00, block, 0x10]


def update(block, data):
    return [0xFF, 0xD6, 0x00, block, 0x10] + list(data)


LOAD_FF = [0xFF, 0x82, 0x00, 0x00, 0x06] + KEY_FF
BAD_TRAILER = [0xFF] * 6 + [0xFF, 0x07, 0x81, 0x69] + [0xFF] * 6
# (what, commands before it, the command, its status word). Each row runs on
# a connection of its own, after key FF.. went into key slot 0 and sector 1
# was authenticated with it.
STATUS_WORDS = [
    ("read binary", [], read(4), 0x9000),
    ("UID, Le longer than the UID", [], [0xFF, 0xCA, 0x00, 0x00, 0x08], 0x6282),
    ("authenticate, empty key slot", [], authenticate(4, 0x60, 1), 0x6984),
    ("authenticate, wrong key", [[0xFF, 0x82, 0x00, 0x01, 0x06, 1, 2, 3, 4, 5, 6]],
     authenticate(4, 0x60, 1), 0x6300),
    ("authenticate, block beyond the card", [], authenticate(64), 0x6581),
    ("UID without Le", [], [0xFF, 0xCA, 0x00, 0x00], 0x6700),
    ("update binary, 8 bytes", [], [0xFF, 0xD6, 0x00, 0x04, 0x08] + [0] * 8, 0x6700),
    ("read binary, another sector", [], read(8), 0x6982),
    ("read binary, refused by the card", [authenticate(6, 0x61)], read(5), 0x6982),
    ("load keys, reader key", [], [0xFF, 0x82, 0x80, 0x00, 0x06] + KEY_FF, 0x6983),
    ("load keys, secured transmission", [], [0xFF, 0x82, 0x40, 0x00, 0x06] + KEY_FF, 0x6985),
    ("authenticate, key type 62", [], authenticate(4, 0x62), 0x6986),
    ("load keys, non-volatile memory", [], [0xFF, 0x82, 0x20, 0x00, 0x06] + KEY_FF, 0x6987),
    ("load keys, key number 5", [], [0xFF, 0x82, 0x00, 0x05, 0x06] + KEY_FF, 0x6988),
    ("authenticate, key number 2", [], authenticate(4, 0x60, 2), 0x6988),
    ("load keys, a 5-byte key", [], [0xFF, 0x82, 0x00, 0x00, 0x05] + KEY_FF[:5], 0x6989),
    ("authenticate, version 02", [], [0xFF, 0x86, 0x00, 0x00, 0x05, 0x02, 0x00, 0x04, 0x60, 0x00],
     0x6A80),
    ("update binary, inconsistent trailer", [], update(7, BAD_TRAILER), 0x6A80),
    ("UID, P1 01 (ATS)", [], [0xFF, 0xCA, 0x01, 0x00, 0x00], 0x6A81),
    ("read binary, block beyond the card", [], read(64), 0x6A82),
    ("update binary, block beyond the card", [], update(64, [0] * 16), 0x6A82),
    ("read binary, P1 01", [], [0xFF, 0xB0, 0x01, 0x04, 0x10], 0x6B00),
    ("UID, Le 2", [], [0xFF, 0xCA, 0x00, 0x00, 0x02], 0x6C04),
    ("read binary, Le 8", [], [0xFF, 0xB0, 0x00, 0x04, 0x08], 0x6C10),
    ("instruction 00", [], [0xFF, 0x00, 0x00, 0x00], 0x6D00),
    ("class 00", [], [0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00], 0x6E00),
]


def status_words():
    for what, prelude, command, expected in STATUS_WORDS:
        c = slot("00 01").createConnection()
        c.connect()
        for p in [LOAD_FF, authenticate(4)] + prelude:
            _, sw = send(c, p)
            if sw != 0x9000:
                sys.exit(f"session: {what}: {hexs(p)} gave {sw:04X}")
        _, sw = send(c, command)
        check(f"status word: {what}", sw, expected)
        c.disconnect()


# ---- attributes and control codes --------------------------------------

def dword(v):
    return list(struct.pack("=I", v))


def text(t):
    return list(t.encode()) + [0]


# (slot, name, attribute, value or the error); the contact card is connected
# with T=0, the MIFARE card with T=1 (pcscd's choices from their ATRs).
ATTRIBUTES = [
    ("00 00", "TAG_IFD_SLOTS_NUMBER", 0x0FAE, [2]),
    ("00 00", "TAG_IFD_SIMULTANEOUS_ACCESS", 0x0FAF, [16]),
    ("00 00", "TAG_IFD_THREAD_SAFE", 0x0FAD, [1]),
    ("00 00", "TAG_IFD_SLOT_THREAD_SAFE", 0x0FAC, [0]),
    ("00 01", "VENDOR_NAME", scard.SCARD_ATTR_VENDOR_NAME, text("qir")),
    ("00 01", "VENDOR_IFD_TYPE", scard.SCARD_ATTR_VENDOR_IFD_TYPE, text("QIR USB Reader")),
    ("00 00", "VENDOR_IFD_VERSION", scard.SCARD_ATTR_VENDOR_IFD_VERSION, dword(0x01000000)),
    ("00 00", "MAXINPUT", scard.SCARD_ATTR_MAXINPUT, dword(261)),
    ("00 00", "ICC_PRESENCE", scard.SCARD_ATTR_ICC_PRESENCE, [2]),
    ("00 01", "ICC_PRESENCE", scard.SCARD_ATTR_ICC_PRESENCE, [2]),
    ("00 00", "ICC_INTERFACE_STATUS", scard.SCARD_ATTR_ICC_INTERFACE_STATUS, [1]),
    ("00 01", "ICC_INTERFACE_STATUS", scard.SCARD_ATTR_ICC_INTERFACE_STATUS, [1]),
    ("00 00", "CURRENT_PROTOCOL_TYPE", scard.SCARD_ATTR_CURRENT_PROTOCOL_TYPE,
     dword(scard.SCARD_PROTOCOL_T0)),
    ("00 01", "CURRENT_PROTOCOL_TYPE", scard.SCARD_ATTR_CURRENT_PROTOCOL_TYPE,
     dword(scard.SCARD_PROTOCOL_T1)),
    ("00 00", "ATR_STRING", scard.SCARD_ATTR_ATR_STRING, CPU_ATR),
    ("00 01", "ATR_STRING", scard.SCARD_ATTR_ATR_STRING, STORAGE_1K_ATR),
    # The simulated reader is on no USB bus, so it has no channel id (the
    # unit tests give one for a reader pcscd names by its USB device).
    ("00 00", "CHANNEL_ID", scard.SCARD_ATTR_CHANNEL_ID, scard.SCARD_E_UNSUPPORTED_FEATURE),
]
FEATURE_GET_TLV_PROPERTIES = 0x12
# wLcdLayout, bEntryValidationCondition, bTimeOut2, dwMaxAPDUDataSize,
# wIdVendor, wIdProduct
TLV_PROPERTIES = {1: 0, 2: 0, 3: 0, 10: 0, 11: 0x1212, 12: 0x1212}


def connect(context, suffix, mode=scard.SCARD_SHARE_SHARED,
            protocols=scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1):
    rv, card, protocol = scard.SCardConnect(context, f"{READER} {suffix}", mode, protocols)
    if rv != scard.SCARD_S_SUCCESS:
        sys.exit(f"session: connect {suffix}: {scard.SCardGetErrorMessage(rv)}")
    return card, protocol


def attributes_and_control():
    _, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    cards = {s: connect(context, s)[0] for s in ("00 00", "00 01")}
    for suffix, name, attribute, expected in ATTRIBUTES:
        rv, value = scard.SCardGetAttrib(cards[suffix], attribute)
        check(f"attribute {name} of {suffix}", value if rv == scard.SCARD_S_SUCCESS else rv, expected)

    card = cards["00 00"]
    rv, features = scard.SCardControl(card, scard.SCARD_CTL_CODE(3400), [])
    check("control: feature request", (rv, features[:2]),
          (scard.SCARD_S_SUCCESS, [FEATURE_GET_TLV_PROPERTIES, 4]))
    code = struct.unpack(">I", bytes(features[2:6]))[0]
    rv, tlv = scard.SCardControl(card, code, [])
    properties = {}
    while rv == scard.SCARD_S_SUCCESS and len(tlv) >= 2:
        properties[tlv[0]] = int.from_bytes(bytes(tlv[2:2 + tlv[1]]), "little")
        tlv = tlv[2 + tlv[1]:]
    check("control: TLV properties", (rv, properties), (scard.SCARD_S_SUCCESS, TLV_PROPERTIES))
    rv, _ = scard.SCardControl(card, scard.SCARD_CTL_CODE(1), [1, 2, 3])
    check("control: an unknown code, refused", rv, scard.SCARD_E_UNSUPPORTED_FEATURE)
    for c in cards.values():
        scard.SCardDisconnect(c, scard.SCARD_UNPOWER_CARD)
    scard.SCardReleaseContext(context)


# ---- keys across connections, the reader pulled out ---------------------

def transmit(card, protocol, apdu):
    pci = scard.SCARD_PCI_T0 if protocol == scard.SCARD_PROTOCOL_T0 else scard.SCARD_PCI_T1
    rv, response = scard.SCardTransmit(card, pci, apdu)
    if rv != scard.SCARD_S_SUCCESS:
        return rv
    return response[-2] << 8 | response[-1]


def until(what, condition, seconds=15):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"session: {what}: not within {seconds} s")
        time.sleep(0.05)
    print(f"session: {what}")


def keys_across_connections():
    """A key loaded by one connection, used by the next after pcscd powered
    the idle card down on its own; gone once the card left the field."""
    _, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    card, protocol = connect(context, "00 01")
    check("keys: LOAD KEY, first connection", transmit(card, protocol, LOAD_FF), 0x9000)
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)  # the card stays powered

    def unpowered():
        # A direct connection sees the card's power without powering it.
        direct, _ = connect(context, "00 01", scard.SCARD_SHARE_DIRECT, 0)
        rv, status = scard.SCardGetAttrib(direct, scard.SCARD_ATTR_ICC_INTERFACE_STATUS)
        scard.SCardDisconnect(direct, scard.SCARD_LEAVE_CARD)
        return rv == scard.SCARD_S_SUCCESS and status == [0]

    # Each look restarts pcscd's grace period: look seldom.
    for pause in (1.5, 3, 6):
        time.sleep(pause)
        if unpowered():
            break
    else:
        sys.exit("session: keys: pcscd did not power the idle card down")
    print("session: keys: pcscd powered the idle card down")
    card, protocol = connect(context, "00 01")
    check("keys: AUTHENTICATE with it, second connection",
          transmit(card, protocol, authenticate(4)), 0x9000)
    scard.SCardDisconnect(card, scard.SCARD_UNPOWER_CARD)

    set_cards_out(["m1"])
    wait_for([f"{READER} 00 01"], present=False)
    set_cards_out([])
    wait_for([f"{READER} 00 01"], present=True)
    card, protocol = connect(context, "00 01")
    check("keys: gone with the card that left", transmit(card, protocol, authenticate(4)), 0x6984)
    scard.SCardDisconnect(card, scard.SCARD_UNPOWER_CARD)
    scard.SCardReleaseContext(context)


def reader_pulled_out():
    """The reader pulled out under an open connection: pcscd hears it at the
    next poll and the connection fails at once, not after a timeout. (A
    reader of reader.conf stays gone for this pcscd: only hotplug brings a
    reader back, so this comes last.)"""
    _, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    card, protocol = connect(context, "00 00")
    started = time.monotonic()
    set_cards_out(["reader"])
    select = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01]
    failed = []

    def fails():
        result = transmit(card, protocol, select)
        if result > 0xFFFF:  # an error of pcscd, no status word
            failed.append(result)
        return failed

    until("reader pulled out: the connection fails", fails, seconds=5)
    print(f"session: ... with {scard.SCardGetErrorMessage(failed[0])!r}, "
          f"{time.monotonic() - started:.2f} s after the pull")
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(context)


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
    status_words()
    attributes_and_control()
    keys_across_connections()
    reader_pulled_out()

#include "storage_card.h"

#include <algorithm>
#include <cstring>

#include "qir.h"
#include "util/wipe.h"

namespace qir::pcsc {

namespace {

// Status words of the pseudo-APDUs, as the PC/SC storage-card commands
// give them.
namespace sw {
constexpr std::uint16_t ok = 0x9000;
constexpr std::uint16_t end_of_data = 0x6282;        // fewer bytes than Le asked for
constexpr std::uint16_t failed = 0x6300;             // no information given
constexpr std::uint16_t no_such_block = 0x6581;      // authenticate: the block does not exist
constexpr std::uint16_t wrong_length = 0x6700;
constexpr std::uint16_t not_satisfied = 0x6982;      // security status not satisfied
constexpr std::uint16_t reader_key = 0x6983;         // load: reader key not supported
constexpr std::uint16_t key_not_usable = 0x6984;     // authenticate: no key in that key slot
constexpr std::uint16_t secured = 0x6985;            // load: secured transmission not supported
constexpr std::uint16_t key_type = 0x6986;           // authenticate: key type not known
constexpr std::uint16_t non_volatile = 0x6987;       // load: non-volatile memory not available
constexpr std::uint16_t key_number = 0x6988;         // key number not valid
constexpr std::uint16_t key_length = 0x6989;         // load: key length not correct
constexpr std::uint16_t bad_data = 0x6A80;           // incorrect data field
constexpr std::uint16_t not_supported = 0x6A81;      // function not supported
constexpr std::uint16_t block_beyond = 0x6A82;       // read/update: the block does not exist
constexpr std::uint16_t wrong_p1p2 = 0x6B00;
constexpr std::uint16_t wrong_le = 0x6C00;           // | the exact length
// An instruction or class the driver does not know: the interindustry
// "not supported" words of ISO 7816-4, which applications test for.
constexpr std::uint16_t ins_unknown = 0x6D00;
constexpr std::uint16_t cla_unknown = 0x6E00;
}  // namespace sw

// Activation parameter: its low byte 52 wakes halted cards as well.
constexpr std::uint16_t kWakeAll = 0x0052;

// Key structure bits of LOAD KEYS (P1).
constexpr std::uint8_t kReaderKey = 0x80, kSecuredTransmission = 0x40, kNonVolatile = 0x20;
// Key types of GENERAL AUTHENTICATE.
constexpr std::uint8_t kKeyTypeA = 0x60, kKeyTypeB = 0x61;
constexpr std::uint8_t kAuthenticateVersion = 0x01;
constexpr std::size_t kAuthenticateData = 5;

constexpr StorageCardKind kKinds[] = {
    {0x08, 0x0001, 64},   // MIFARE Classic 1K
    {0x18, 0x0002, 256},  // MIFARE Classic 4K
    {0x09, 0x0026, 20},   // MIFARE Mini
};

StorageCard::Outcome status(std::uint16_t word) { return {IFD_SUCCESS, word}; }
StorageCard::Outcome failure(int qir_result) { return {ifd_result(qir_result), 0}; }

}  // namespace

const StorageCardKind* storage_card_kind(std::uint8_t sak) {
    for (const StorageCardKind& k : kKinds)
        if (k.sak == sak) return &k;
    return nullptr;
}

std::array<std::uint8_t, kStorageAtrLength> storage_card_atr(std::uint16_t card_name) {
    std::array<std::uint8_t, kStorageAtrLength> atr{
        0x3B, 0x8F, 0x80, 0x01,                    // TS, T0 (15 historical bytes), TD1, TD2
        0x80, 0x4F, 0x0C,                          // category, application identifier, length
        0xA0, 0x00, 0x00, 0x03, 0x06,              // registered application provider
        0x03,                                      // standard: ISO 14443 A part 3
        static_cast<std::uint8_t>(card_name >> 8), static_cast<std::uint8_t>(card_name),
        0x00, 0x00, 0x00, 0x00,                    // RFU
        0x00};                                     // TCK, below
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i + 1 < atr.size(); ++i) tck ^= atr[i];
    atr.back() = tck;
    return atr;
}

// ---- the pseudo-APDU table ----

struct StorageCard::PseudoApdu {
    std::uint8_t ins;
    bool takes_data;  // a command with data (Lc); otherwise one that expects data (Le)
    Outcome (StorageCard::*run)(ReaderPort&, const Apdu&, ReplyBuffer&);
};

RESPONSECODE StorageCard::transmit(ReaderPort& port, std::span<const std::uint8_t> command,
                                   ReplyBuffer& reply) {
    static constexpr PseudoApdu kTable[] = {
        {0xCA, false, &StorageCard::get_data},
        {0x82, true, &StorageCard::load_key},
        {0x86, true, &StorageCard::authenticate},
        {0xB0, false, &StorageCard::read_binary},
        {0xD6, true, &StorageCard::update_binary},
    };
    reply.length = 0;
    if (!card_) return IFD_ICC_NOT_PRESENT;
    Outcome outcome = status(sw::wrong_length);
    if (const auto apdu = Apdu::of(command)) {
        const auto* entry = std::find_if(std::begin(kTable), std::end(kTable),
                                         [&](const PseudoApdu& p) { return p.ins == apdu->ins; });
        if (apdu->cla != 0xFF) outcome = status(sw::cla_unknown);
        else if (entry == std::end(kTable)) outcome = status(sw::ins_unknown);
        else if (entry->takes_data ? apdu->data.empty() : !apdu->data.empty() || !apdu->le)
            outcome = status(sw::wrong_length);
        else outcome = (this->*entry->run)(port, *apdu, reply);
    }
    if (outcome.ifd != IFD_SUCCESS) {
        reply.length = 0;
        return outcome.ifd;
    }
    if (reply.length + 2 > reply.capacity) {
        util::wipe(reply.data, reply.length);
        reply.length = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    reply.data[reply.length++] = static_cast<std::uint8_t>(outcome.sw >> 8);
    reply.data[reply.length++] = static_cast<std::uint8_t>(outcome.sw);
    return IFD_SUCCESS;
}

StorageCard::Outcome StorageCard::get_data(ReaderPort&, const Apdu& a, ReplyBuffer& reply) {
    if (a.p1 != 0x00) return status(sw::not_supported);  // 01: ATS bytes, none on this card
    if (a.p2 != 0x00) return status(sw::wrong_p1p2);
    const std::size_t n = card_->uid_length;
    const std::size_t le = *a.le;
    if (le < n) return status(static_cast<std::uint16_t>(sw::wrong_le | n));
    if (n + 2 > reply.capacity) return {IFD_ERROR_INSUFFICIENT_BUFFER, 0};
    std::memcpy(reply.data, card_->uid.data(), n);
    reply.length = n;
    return status(le == 256 || le == n ? sw::ok : sw::end_of_data);
}

StorageCard::Outcome StorageCard::load_key(ReaderPort&, const Apdu& a, ReplyBuffer&) {
    if (a.p1 & kReaderKey) return status(sw::reader_key);
    if (a.p1 & kSecuredTransmission) return status(sw::secured);
    if (a.p1 & kNonVolatile) return status(sw::non_volatile);  // memory only
    if (a.p2 >= kKeySlots) return status(sw::key_number);
    if (a.data.size() != m1::kKeySize) return status(sw::key_length);
    std::copy(a.data.begin(), a.data.end(), keys_[a.p2].begin());
    loaded_[a.p2] = true;
    return status(sw::ok);
}

StorageCard::Outcome StorageCard::authenticate(ReaderPort& port, const Apdu& a, ReplyBuffer&) {
    if (a.p1 != 0x00 || a.p2 != 0x00) return status(sw::wrong_p1p2);
    if (a.data.size() != kAuthenticateData) return status(sw::wrong_length);
    if (a.data[0] != kAuthenticateVersion) return status(sw::bad_data);
    const std::uint8_t type = a.data[3], slot = a.data[4];
    if (type != kKeyTypeA && type != kKeyTypeB) return status(sw::key_type);
    if (slot >= kKeySlots) return status(sw::key_number);
    if (!loaded_[slot]) return status(sw::key_not_usable);
    if (a.data[1] != 0 || a.data[2] >= card_->kind->blocks) return status(sw::no_such_block);
    if (const int r = reactivate_if_dropped(port); r != QIR_OK)
        return r == QIR_READER_REFUSED ? status(sw::failed) : failure(r);
    sector_ = -1;
    const int r = authenticate_with(port, a.data[2], type == kKeyTypeA ? 0 : 1, slot);
    if (r == QIR_READER_REFUSED) return status(sw::failed);
    return r == QIR_OK ? status(sw::ok) : failure(r);
}

StorageCard::Outcome StorageCard::read_binary(ReaderPort& port, const Apdu& a, ReplyBuffer& reply) {
    if (const std::uint16_t refused = check_block(a); refused != sw::ok) return status(refused);
    const std::size_t le = *a.le;
    if (le != m1::kBlockSize && le != 256)
        return status(static_cast<std::uint16_t>(sw::wrong_le | m1::kBlockSize));
    if (m1::kBlockSize + 2 > reply.capacity) return {IFD_ERROR_INSUFFICIENT_BUFFER, 0};
    std::uint8_t data[QIR_MAX_DATA];
    std::uint8_t length = 0;
    const int r = port.run([&](std::int32_t h) {
        return kq_m1_read(h, a.p2, &length, data);
    });
    if (r == QIR_READER_REFUSED) {
        dropped();
        return status(sw::not_satisfied);
    }
    if (r != QIR_OK) return failure(r);
    if (length != m1::kBlockSize) return status(sw::failed);
    std::memcpy(reply.data, data, m1::kBlockSize);
    reply.length = m1::kBlockSize;
    return status(sw::ok);
}

StorageCard::Outcome StorageCard::update_binary(ReaderPort& port, const Apdu& a, ReplyBuffer&) {
    if (a.data.size() != m1::kBlockSize) return status(sw::wrong_length);
    if (const std::uint16_t refused = check_block(a); refused != sw::ok) return status(refused);
    const std::uint8_t b = a.p2;
    const std::uint8_t* d = a.data.data();
    int r;
    if (m1::is_trailer_block(b)) {
        // Access bytes that would leave blocks unwritable with every key for
        // good (copies that disagree, or no key left to change them).
        if (m1::frozen_groups({d[6], d[7], d[8]}) != 0) return status(sw::bad_data);
        const auto sector = static_cast<std::uint8_t>(m1::sector_of(b));
        r = port.run([&](std::int32_t h) {
            return kq_m1_changeb3(h, sector, d, d[6], d[7], d[8], d[9], d + 10);
        });
    } else {
        r = port.run([&](std::int32_t h) { return kq_m1_write(h, b, m1::kBlockSize, d); });
    }
    if (r == QIR_READER_REFUSED) {
        dropped();
        return status(sw::not_satisfied);
    }
    return r == QIR_OK ? status(sw::ok) : failure(r);
}

// The block of FF B0 / FF D6 is P1 P2: 90 00 when it may be sent, else the
// status word that refuses it (beyond the card, or not in the authenticated
// sector).
std::uint16_t StorageCard::check_block(const Apdu& a) const {
    if (a.p1 != 0x00) return sw::wrong_p1p2;
    if (a.p2 >= card_->kind->blocks) return sw::block_beyond;
    if (sector_ < 0 || m1::sector_of(a.p2) != sector_) return sw::not_satisfied;
    return sw::ok;
}

bool StorageCard::Activation::same_card(const Activation& other) const {
    return kind == other.kind && uid_length == other.uid_length &&
           std::equal(uid.begin(), uid.begin() + static_cast<long>(uid_length), other.uid.begin());
}

// ---- activation, authentication, presence ----

int StorageCard::activate(ReaderPort& port, Activation& out) {
    std::uint8_t answer[QIR_MAX_DATA];
    std::uint8_t length = 0;
    const int r = port.run([&](std::int32_t h) { return kq_m1_active(h, kWakeAll, &length, answer); });
    if (r != QIR_OK) return r;
    // UID (4, 7 or 10 bytes), ATQA (2), SAK (1).
    const std::size_t uid_length = length >= 3 ? length - 3u : 0;
    if (uid_length != 4 && uid_length != 7 && uid_length != 10) return QIR_READER_REFUSED;
    std::copy(answer, answer + uid_length, out.uid.begin());
    out.uid_length = uid_length;
    out.kind = storage_card_kind(answer[length - 1]);
    return QIR_OK;
}

int StorageCard::reactivate_if_dropped(ReaderPort& port) {
    if (!dropped_) return QIR_OK;
    Activation again;
    const int r = activate(port, again);
    if (r != QIR_OK) return r;
    if (!again.same_card(*card_)) return QIR_READER_REFUSED;  // another card: the poll reports the change
    dropped_ = false;
    return QIR_OK;
}

int StorageCard::authenticate_with(ReaderPort& port, std::uint8_t block, std::uint8_t key_type,
                                   int key_slot) {
    const std::uint8_t* key = keys_[static_cast<std::size_t>(key_slot)].data();
    const int r = port.run([&](std::int32_t h) {
        return kq_m1_authentication_pass(h, block, key_type, key);
    });
    if (r == QIR_OK) {
        sector_ = m1::sector_of(block);
        key_type_ = key_type;
        key_slot_ = key_slot;
    } else if (r == QIR_READER_REFUSED) {
        dropped();
    }
    return r;
}

void StorageCard::dropped() {
    dropped_ = true;
    sector_ = -1;
}

void StorageCard::end_session() {
    sector_ = -1;
    dropped_ = false;
    card_.reset();
    clear_atr();
}

void StorageCard::forget_keys() {
    util::wipe(keys_.data(), sizeof keys_);
    loaded_.fill(false);
}

void StorageCard::seen_in_field(const std::optional<Activation>& card) {
    if (!card || !in_field_ || !card->same_card(*in_field_)) forget_keys();
    in_field_ = card;
}

RESPONSECODE StorageCard::power_up(ReaderPort& port) {
    end_session();
    Activation card;
    const int r = activate(port, card);
    if (r == QIR_READER_REFUSED) {
        seen_in_field(std::nullopt);
        return IFD_ERROR_POWER_ACTION;
    }
    if (r != QIR_OK) return ifd_result(r);
    seen_in_field(card);
    if (!card.kind) return IFD_ERROR_POWER_ACTION;  // not a MIFARE Classic card
    set_atr(storage_card_atr(card.kind->card_name));
    card_ = card;
    return IFD_SUCCESS;
}

RESPONSECODE StorageCard::power_down(ReaderPort&) {
    // The reader's M1 commands have no field-off: the card stays in the
    // field, unauthenticated. Its keys stay in the key slots.
    end_session();
    return IFD_SUCCESS;
}

RESPONSECODE StorageCard::presence(ReaderPort& port) {
    // Activation is the reader's way to see a card. A powered card is
    // activated again and, when a sector was authenticated, authenticated
    // again with the same key slot, so that an application's session goes
    // on across the poll.
    Activation seen;
    const int r = activate(port, seen);
    if (r != QIR_OK && r != QIR_READER_REFUSED) return ifd_result(r);
    const bool same_as_powered = r == QIR_OK && card_ && seen.same_card(*card_);
    seen_in_field(r == QIR_OK ? std::optional<Activation>(seen) : std::nullopt);
    if (!card_) return r == QIR_OK ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    if (!same_as_powered) {
        // Gone, or another card in its place: absent once, then a new card.
        end_session();
        return IFD_ICC_NOT_PRESENT;
    }
    dropped_ = false;
    if (sector_ >= 0) {
        const int sector = sector_;
        sector_ = -1;
        const int again = authenticate_with(port, m1::trailer_block(sector), key_type_, key_slot_);
        if (again != QIR_OK && again != QIR_READER_REFUSED) return ifd_result(again);
    }
    return IFD_ICC_PRESENT;
}

void StorageCard::close(ReaderPort&) {
    end_session();
    forget_keys();
    in_field_.reset();
}

}  // namespace qir::pcsc

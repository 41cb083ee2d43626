// The contactless slot with a MIFARE Classic card, presented to PC/SC
// applications as a storage card: an ATR built the way PC/SC builds it for
// storage cards, and the pseudo-APDUs of class FF mapped to the reader's M1
// commands:
//
//   FF CA 00 00 Le       the card's UID
//   FF 82 00 kk 06 key   load a key into key slot kk (0 or 1) of the driver
//   FF 86 00 00 05 01 00 bb tt kk   authenticate to block bb's sector with
//                        key type tt (60 key A, 61 key B) and key slot kk
//   FF B0 00 bb 10       read block bb
//   FF D6 00 bb 10 data  update block bb; a sector trailer only with
//                        access bytes whose inverted copies match
//
// Keys live in the driver's memory only (never on disk, never logged), in
// the reader's two volatile key slots: they stay while the same card stays
// in the field, across power-downs and resets (pcscd powers an idle card
// down on its own), and are wiped when the card leaves the field or another
// one takes its place, and when the channel closes (pcscd closes it when the
// reader goes). The driver knows which sector is authenticated: a block
// of any other sector is refused with 69 82 and never sent to the reader.
// After the card refused a command it has dropped its authentication (and,
// with it, its activation): the next authentication activates it again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "slot.h"
#include "util/m1_layout.h"
#include "util/short_apdu.h"

namespace qir::pcsc {

// A MIFARE Classic card kind, known by its SAK.
struct StorageCardKind {
    std::uint8_t sak;
    std::uint16_t card_name;  // PC/SC card name bytes of the ATR
    int blocks;
};
const StorageCardKind* storage_card_kind(std::uint8_t sak);

// The storage-card ATR: 3B 8F 80 01 80 4F 0C A0 00 00 03 06, the standard
// byte (03: ISO 14443 A part 3), the card name, 00 00 00 00, TCK. 20 bytes.
inline constexpr std::size_t kStorageAtrLength = 20;
std::array<std::uint8_t, kStorageAtrLength> storage_card_atr(std::uint16_t card_name);

class StorageCard final : public Slot {
public:
    static constexpr int kKeySlots = 2;

    StorageCard() = default;
    ~StorageCard() override { forget_keys(); }
    StorageCard(const StorageCard&) = delete;
    StorageCard& operator=(const StorageCard&) = delete;

    RESPONSECODE power_up(ReaderPort& port) override;
    RESPONSECODE power_down(ReaderPort& port) override;
    RESPONSECODE transmit(ReaderPort& port, std::span<const std::uint8_t> command,
                          ReplyBuffer& reply) override;
    RESPONSECODE presence(ReaderPort& port) override;
    void close(ReaderPort& port) override;

    using Apdu = util::ShortApdu;
    // What a pseudo-APDU ends in: a status word, or a failure of the reader
    // (no status word at all).
    struct Outcome {
        RESPONSECODE ifd = IFD_SUCCESS;
        std::uint16_t sw = 0x9000;
    };

private:
    struct PseudoApdu;
    struct Activation {
        std::array<std::uint8_t, 10> uid{};
        std::size_t uid_length = 0;
        const StorageCardKind* kind = nullptr;
        bool same_card(const Activation& other) const;
    };

    Outcome get_data(ReaderPort& port, const Apdu& apdu, ReplyBuffer& reply);
    Outcome load_key(ReaderPort& port, const Apdu& apdu, ReplyBuffer& reply);
    Outcome authenticate(ReaderPort& port, const Apdu& apdu, ReplyBuffer& reply);
    Outcome read_binary(ReaderPort& port, const Apdu& apdu, ReplyBuffer& reply);
    Outcome update_binary(ReaderPort& port, const Apdu& apdu, ReplyBuffer& reply);

    // Activates the card in the field; the library's result code.
    int activate(ReaderPort& port, Activation& out);
    // Activates the card again when a refusal dropped it; false when it is
    // gone or another card answers.
    int reactivate_if_dropped(ReaderPort& port);
    int authenticate_with(ReaderPort& port, std::uint8_t block, std::uint8_t key_type,
                          int key_slot);
    // 90 00 when the block a read or update addresses may be sent; else the
    // status word that refuses it.
    std::uint16_t check_block(const Apdu& apdu) const;
    // The card refused: it dropped its authentication and activation.
    void dropped();
    void end_session();  // authentication and the powered card; keys stay
    void forget_keys();
    // The card the reader now sees in the field (none: nullopt); the keys
    // go when it is not the one seen before.
    void seen_in_field(const std::optional<Activation>& card);

    std::optional<Activation> card_;      // the powered card
    std::optional<Activation> in_field_;  // the card seen last in the field
    bool dropped_ = false;
    int sector_ = -1;               // the authenticated sector
    std::uint8_t key_type_ = 0;     // of that authentication: 0 key A, 1 key B
    int key_slot_ = 0;
    std::array<std::array<std::uint8_t, m1::kKeySize>, kKeySlots> keys_{};
    std::array<bool, kKeySlots> loaded_{};
};

}  // namespace qir::pcsc

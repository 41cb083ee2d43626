// The simulated CPU card's file system, APDU by APDU.
#include <gtest/gtest.h>

#include "cards/cpu_card.h"

namespace qir::sim {
namespace {

// Hex pairs, spaces between bytes allowed.
Bytes hex(const char* text) {
    Bytes out;
    int high = -1;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ') continue;
        const int v = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// One command APDU and the response APDU the card must give.
struct Step {
    const char* apdu;
    const char* response;
};

void run(CpuCard& card, std::initializer_list<Step> steps) {
    for (const Step& s : steps) EXPECT_EQ(card.transmit(hex(s.apdu)), hex(s.response)) << s.apdu;
}

TEST(CpuCardModel, SelectThenGetResponseReturnsTheControlInformation) {
    auto card = CpuCard::sample();
    card->power_on();
    run(*card, {
        {"00 A4 04 00 08 F0 71 69 72 2E 41 50 50", "61 13"},
        // Less than is pending: the rest stays, 61 tells how much.
        {"00 C0 00 00 05", "6F 11 82 01 38 61 0E"},
        {"00 C0 00 00 00", "83 02 10 01 84 08 F0 71 69 72 2E 41 50 50 90 00"},
        {"00 C0 00 00 00", "69 85"},  // nothing left
        // An EF of the selected DF, by file id, with its size.
        {"00 A4 00 00 02 01 01", "61 0D"},
        {"00 C0 00 00 0D", "6F 0B 82 01 01 83 02 01 01 80 02 01 2C 90 00"},
        // Another command drops what was pending.
        {"00 A4 00 00 02 01 02", "61 0D"},
        {"00 B0 00 00 01", "00 90 00"},
        {"00 C0 00 00 00", "69 85"},
    });
}

TEST(CpuCardModel, ReadAndUpdateBinary) {
    auto card = CpuCard::sample();
    card->power_on();
    run(*card, {
        {"00 B0 00 00 04", "69 86"},  // no EF selected yet
        {"00 A4 04 0C 08 F0 71 69 72 2E 41 50 50", "90 00"},
        {"00 A4 00 0C 02 01 01", "90 00"},
        {"00 B0 00 10 04", "10 11 12 13 90 00"},
        {"00 B0 01 28 08", "28 29 2A 2B 62 82"},  // the file ends at 300
        {"00 B0 01 2C 01", "62 82"},              // at the end: nothing, end of file
        {"00 B0 01 2D 01", "6B 00"},              // past the end
        {"00 B0 81 00 01", "6A 81"},              // short file ids are not supported
        {"00 D6 00 00 01 FF", "69 82"},           // read-only
        {"00 A4 00 0C 02 01 02", "90 00"},
        {"00 D6 00 1E 02 AB CD", "90 00"},
        {"00 B0 00 1C 04", "00 00 AB CD 90 00"},
        {"00 D6 00 1F 02 AB CD", "6A 84"},  // runs past the 32-byte file
    });
    EXPECT_EQ(card->find(0x0102)->content[30], 0xAB);
}

TEST(CpuCardModel, StatusWordsOfBadCommands) {
    auto card = CpuCard::sample();
    card->power_on();
    run(*card, {
        {"", "67 00"},
        {"00 A4 00", "67 00"},
        {"00 A4 04 00 05 F0 71 69 72 2E 41 50 50", "67 00"},  // Lc says 5, 8 follow
        {"80 A4 04 00 08 F0 71 69 72 2E 41 50 50", "6E 00"},  // class tested before the instruction
        {"00 CA 00 00 00", "6D 00"},
        {"00 A4 04 00 03 F0 00 00", "6A 82"},
        {"00 A4 00 00 02 EE EE", "6A 82"},
        {"00 A4 00 00 02 01 01", "6A 82"},  // an EF of a DF that is not selected
        {"00 A4 08 00 02 01 01", "6A 86"},
    });
}

TEST(CpuCardModel, FileIdsAreFoundFromTheCurrentDfAndPowerOnReturnsToTheMf) {
    auto card = CpuCard::sample();
    EXPECT_EQ(card->power_on(), hex("3B 68 00 00 51 49 52 2D 43 50 55 31"));
    run(*card, {
        {"00 A4 00 0C 02 10 01", "90 00"},  // the DF, a child of the MF
        {"00 A4 00 0C 02 01 01", "90 00"},
        {"00 A4 00 0C 02 2F 01", "6A 82"},  // an EF of the MF, not of this DF
        {"00 A4 00 0C 02 3F 00", "90 00"},  // the MF from anywhere
        {"00 A4 00 0C 02 2F 01", "90 00"},
        {"00 B0 00 00 03", "51 49 52 90 00"},
    });
    card->power_on();
    run(*card, {{"00 B0 00 00 03", "69 86"}, {"00 A4 00 0C 02 01 01", "6A 82"}});
}

}  // namespace
}  // namespace qir::sim

// kq_stringtohex and kq_getdllver.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "qir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct HexCase {
    std::string text;
    std::int32_t count;
    Bytes bytes;
};

TEST(StringToHex, PacksDigitValuesTwoAByte) {
    const HexCase cases[] = {
        {"1A2b", 2, {0x1A, 0x2B}},
        {"abc", 2, {0xAB, 0xC0}},
        {"123", 2, {0x12, 0x30}},
        {"", 0, {}},
        {"FF", 1, {0xFF}},
        {"0G", 1, {0x10}},   // 'G' is 16, OR-ed in whole
        {"G0", 1, {0x00}},   // only the low four bits of 16 survive the shift
        {"z9", 1, {0x39}},
        {" 1", 1, {0x01}},   // a space is digit value 0
        {"-5", 1, {0x05}},   // so is a sign
        {"0x1F", 2, {0x21, 0x1F}},  // no prefix: 'X' is 33
        {std::string("\x80\x41", 2), 1, {0x0A}},  // bytes from 0x80 count as 0
        {"[\x7F", 1, {0x40 | 72}},  // 36 << 4 keeps 0x40; 0x7F is 72
    };
    for (const HexCase& c : cases) {
        std::array<std::uint8_t, 1024> out;
        out.fill(0xEE);
        const qir_string text{c.text.data(), static_cast<std::int32_t>(c.text.size())};
        EXPECT_EQ(kq_stringtohex(text, out.data()), c.count) << c.text;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.count), c.bytes) << c.text;
        for (std::size_t i = static_cast<std::size_t>(c.count); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0) << c.text << " byte " << i;
    }
}

TEST(StringToHex, NeverChangesTheCallersText) {
    std::string text = "abcdef";
    std::array<std::uint8_t, 1024> out{};
    EXPECT_EQ(kq_stringtohex({text.data(), 6}, out.data()), 3);
    EXPECT_EQ(text, "abcdef");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0xAB, 0xCD, 0xEF}));
}

TEST(StringToHex, LongestTextAndTooLongText) {
    std::array<std::uint8_t, 1024> out;
    std::string text(1023, '7');
    out.fill(0xEE);
    EXPECT_EQ(kq_stringtohex({text.data(), 1023}, out.data()), 512);
    EXPECT_EQ(out[510], 0x77);
    EXPECT_EQ(out[511], 0x70) << "the last digit pairs with the terminating 0";
    EXPECT_EQ(out[512], 0x00);
    // 1024 bytes or more, or a negative length: -50 and out all zero.
    text.push_back('7');
    for (std::int32_t length : {1024, 5000, -1}) {
        out.fill(0xEE);
        EXPECT_EQ(kq_stringtohex({text.data(), length}, out.data()), QIR_E_LENGTH) << length;
        for (auto b : out) ASSERT_EQ(b, 0) << length;
    }
}

TEST(DllVersion, IsTheTwelveCharacterTextFromStaticStorage) {
    const qir_string a = kq_getdllver();
    const qir_string b = kq_getdllver();
    ASSERT_EQ(a.length, 12);
    EXPECT_EQ(std::string(a.bytes, static_cast<std::size_t>(a.length)), "dll_V2.0.0.1");
    EXPECT_EQ(std::string(b.bytes, static_cast<std::size_t>(b.length)), "dll_V2.0.0.1");
}

}  // namespace

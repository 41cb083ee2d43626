// A short command APDU (ISO/IEC 7816-4) split into its parts: header,
// optional Lc and data, optional Le. Shared by the simulated CPU card and
// the PC/SC driver's pseudo-APDUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qir::util {

struct ShortApdu {
    std::uint8_t cla, ins, p1, p2;
    std::span<const std::uint8_t> data;
    std::optional<std::size_t> le;  // Le 00 means 256

    // Nullopt for fewer than four bytes, Lc 00 (an extended APDU) or a
    // length that fits no case.
    static std::optional<ShortApdu> of(std::span<const std::uint8_t> apdu) {
        if (apdu.size() < 4) return std::nullopt;
        ShortApdu c{apdu[0], apdu[1], apdu[2], apdu[3], {}, std::nullopt};
        const auto le_of = [](std::uint8_t b) { return b == 0 ? std::size_t{256} : std::size_t{b}; };
        if (apdu.size() == 4) return c;
        if (apdu.size() == 5) {
            c.le = le_of(apdu[4]);
            return c;
        }
        const std::size_t lc = apdu[4];
        if (lc == 0 || (apdu.size() != 5 + lc && apdu.size() != 6 + lc)) return std::nullopt;
        c.data = apdu.subspan(5, lc);
        if (apdu.size() == 6 + lc) c.le = le_of(apdu.back());
        return c;
    }
};

}  // namespace qir::util

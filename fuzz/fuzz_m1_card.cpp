// A card image from a file, then any sequence of M1 commands: the simulated
// card never reads or writes past its blocks, never answers more than one
// block, and never stores access bytes that are not self-consistent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "units/m1_field.h"

using qir::sim::MifareClassic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // First byte: 0 a factory 1K card, 1 a factory 4K card, else an image
    // of 1024 or 4096 bytes (as many as follow, if enough do).
    std::size_t at = 1;
    std::optional<MifareClassic> card;
    if (data[0] < 2) {
        card = qir::sim::factory_card(data[0] == 0 ? MifareClassic::Size::k1K : MifareClassic::Size::k4K);
    } else {
        const std::size_t n = size - 1 >= 4096 ? 4096 : 1024;
        std::string error;
        card = MifareClassic::from_image(std::span(data + 1, size - 1 < n ? size - 1 : n), error);
        if (!card) return 0;
        at += n;
    }
    qir::sim::M1Field field(*card);
    // Then requests: a length byte (0..30), that many bytes after 32 4x.
    while (at < size) {
        const std::size_t n = data[at++] % 31;
        if (at + n > size) break;
        std::vector<std::uint8_t> request{0x32};
        request.insert(request.end(), data + at, data + at + n);
        at += n;
        if (request.size() < 2) request.push_back(0x41);
        request[1] = static_cast<std::uint8_t>(0x41 + request[1] % 10);
        const auto answer = field.handle(request);
        if (answer && answer->data.size() > 16) std::abort();
    }
    MifareClassic& c = *field.card();
    for (int s = 0; s < c.sector_count(); ++s) {
        const auto& t = c.block(qir::m1::trailer_block(s));
        if (!qir::m1::access_consistent({t[6], t[7], t[8]})) std::abort();
    }
    return 0;
}

#include "cards/identity_card.h"

namespace qir::sim {

std::shared_ptr<IdentityCard> IdentityCard::sample() {
    struct Field {
        std::string_view text;
        std::size_t chars;  // width in UTF-16 units
    };
    static constexpr Field kFields[] = {
        {"SAMPLE HOLDER", 15}, {"1", 1},        {"01", 2},
        {"19900101", 8},           {"1 SIMULATION ROAD, TEST CITY", 70},
        {"000000199001011234", 18}, {"TEST AUTHORITY", 15},
        {"2020010120400101", 16},  {"", 5},
    };
    Bytes record;
    for (const Field& f : kFields) {
        for (std::size_t i = 0; i < f.chars; ++i) {
            record.push_back(i < f.text.size() ? static_cast<std::uint8_t>(f.text[i]) : ' ');
            record.push_back(0x00);
        }
    }
    return std::make_shared<IdentityCard>(std::move(record));
}

}  // namespace qir::sim

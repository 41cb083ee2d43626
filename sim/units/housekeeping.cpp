#include "units/housekeeping.h"

#include <cstring>

namespace qir::sim {

std::optional<Answer> Housekeeping::handle(std::span<const std::uint8_t> request) {
    if (request[0] == 0x31 && request[1] == 0x11) {
        const char* v = version_text;
        return Answer::ok(Bytes(v, v + std::strlen(v)));
    }
    return std::nullopt;
}

}  // namespace qir::sim

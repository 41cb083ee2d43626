#include "units/housekeeping.h"

#include <algorithm>
#include <cstring>

namespace qir::sim {

namespace {
Answer bad_parameter() { return Answer::refused(status::command, status::bad_parameter); }
}  // namespace

std::optional<Answer> Housekeeping::handle(std::span<const std::uint8_t> request) {
    const std::size_t n = request.size();
    if (request[0] == 0x30 && request[1] == 0x01) {
        if (n != 3 || request[2] > max_baud_code) return bad_parameter();
        state_.baud_code = request[2];
        return Answer::ok();
    }
    if (request[0] != 0x31) return std::nullopt;
    switch (request[1]) {
    case 0x11: {
        const char* v = version_text;
        return Answer::ok(Bytes(v, v + std::strlen(v)));
    }
    case 0x12:  // reset: the reader's volatile settings go back to their defaults
        ++state_.resets;
        state_.auto_search = false;
        state_.led_bits = 0;
        state_.led_param = 0;
        return Answer::ok();
    case 0x13:
    case 0x16: {
        if (n != 5) return bad_parameter();
        Beep& b = request[1] == 0x13 ? state_.beep : state_.error_beep;
        b.first = request[2];
        b.second = request[3];
        b.third = request[4];
        ++b.count;
        return Answer::ok();
    }
    case 0x14:
        if (n != 4 || (request[2] & 0x3F) != 0) return bad_parameter();
        state_.led_bits = request[2];
        state_.led_param = request[3];
        return Answer::ok();
    case 0x15:
        return display_or_search(request);
    case 0x20:
        return stripe_settings(request);
    default:
        return std::nullopt;
    }
}

// 31 15 carries two commands, told apart by their length: automatic card
// search (31 15 01|02 01) and the display (31 15 and two 32-bit values).
Answer Housekeeping::display_or_search(std::span<const std::uint8_t> request) {
    if (request.size() == 4) {
        if (request[3] != 0x01 || (request[2] != 0x01 && request[2] != 0x02))
            return bad_parameter();
        state_.auto_search = request[2] == 0x01;
        return Answer::ok();
    }
    if (request.size() == 10) {
        state_.display[0] = little_endian(request.subspan(2, 4));
        state_.display[1] = little_endian(request.subspan(6, 4));
        return Answer::ok();
    }
    return bad_parameter();
}

// The stripe unit checks the settings' own check byte and refuses a record
// whose byte 8 is zero.
Answer Housekeeping::stripe_settings(std::span<const std::uint8_t> request) {
    if (request.size() != 14) return bad_parameter();
    const auto settings = request.subspan(2, 11);
    if (xor_of(settings) != request[13] || settings[8] == 0) return bad_parameter();
    std::copy(settings.begin(), settings.end(), state_.stripe_settings.begin());
    state_.stripe_configured = true;
    return Answer::ok();
}

}  // namespace qir::sim

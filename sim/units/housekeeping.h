// Reader housekeeping and signalling: the version data and the reader's own
// settings, kept so that tests and demos see each command take effect.
#pragma once

#include <array>
#include <cstdint>

#include "reader_model.h"

namespace qir::sim {

class Housekeeping : public Unit {
public:
    // The version data the simulated reader reports.
    static constexpr const char* version_text = "QIR-SIM V1.0";
    // Baud-rate codes the simulated reader knows; others are refused.
    static constexpr std::uint8_t max_baud_code = 0x07;

    struct Beep {
        std::uint8_t first = 0, second = 0, third = 0;
        int count = 0;  // how many were sounded
    };
    struct State {
        std::uint8_t baud_code = 0;
        int resets = 0;
        bool auto_search = false;
        Beep beep;
        Beep error_beep;
        std::uint8_t led_bits = 0;  // 0x40 first LED, 0x80 second
        std::uint8_t led_param = 0;
        std::uint32_t display[2] = {0, 0};
        bool stripe_configured = false;
        std::array<std::uint8_t, 11> stripe_settings{};
    };

    const State& state() const { return state_; }
    std::optional<Answer> handle(std::span<const std::uint8_t> request) override;

private:
    Answer display_or_search(std::span<const std::uint8_t> request);
    Answer stripe_settings(std::span<const std::uint8_t> request);

    State state_;
};

}  // namespace qir::sim

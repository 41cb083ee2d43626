// A test unit of the simulated reader that answers requests of class 0x3F
// with the request itself behind status 00 00, so that every answer names
// the request it belongs to.
#pragma once

#include <optional>
#include <span>

#include "reader_model.h"

namespace qir::test {

inline constexpr std::uint8_t kEchoClass = 0x3F;

class EchoUnit : public sim::Unit {
public:
    std::optional<sim::Answer> handle(std::span<const std::uint8_t> request) override {
        if (request.empty() || request[0] != kEchoClass) return std::nullopt;
        return sim::Answer::ok(sim::Bytes(request.begin(), request.end()));
    }
};

}  // namespace qir::test

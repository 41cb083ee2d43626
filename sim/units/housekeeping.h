// Reader housekeeping: the version data and the reader's own settings.
#pragma once

#include "reader_model.h"

namespace qir::sim {

class Housekeeping : public Unit {
public:
    // The version data the simulated reader reports.
    static constexpr const char* version_text = "QIR-SIM V1.0";

    std::optional<Answer> handle(std::span<const std::uint8_t> request) override;
};

}  // namespace qir::sim

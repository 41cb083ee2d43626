// An identity card on the reader's identity-card pad: its whole record comes
// back in one answer, longer than 255 bytes for the standard card.
#pragma once

#include <memory>
#include <string_view>

#include "reader_model.h"

namespace qir::sim {

class IdentityCard {
public:
    explicit IdentityCard(Bytes record) : record_(std::move(record)) {}
    // The standard reader's card: 300 bytes of fixed-width UTF-16LE text
    // fields (name, sex, nation, birth date, address, number, issuer,
    // validity, reserved), padded with spaces.
    static std::shared_ptr<IdentityCard> sample();

    const Bytes& record() const { return record_; }

private:
    Bytes record_;
};

}  // namespace qir::sim

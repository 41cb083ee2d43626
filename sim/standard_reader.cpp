#include "standard_reader.h"

#include "units/card_slots.h"

namespace qir::sim {

std::shared_ptr<ReaderModel> make_standard_reader() {
    auto reader = std::make_shared<ReaderModel>();  // housekeeping is built in
    // Card slots (contact CPU and memory cards, identity card, RF field):
    reader->add_unit(CardSlots::with_sample_cards());
    // Contactless M1 cards:
    return reader;
}

}  // namespace qir::sim

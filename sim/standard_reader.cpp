#include "standard_reader.h"

#include "units/card_slots.h"
#include "units/m1_field.h"

namespace qir::sim {

std::shared_ptr<ReaderModel> make_standard_reader() {
    auto reader = std::make_shared<ReaderModel>();  // housekeeping is built in
    // Card slots (contact CPU and memory cards, identity card, RF field):
    reader->add_unit(CardSlots::with_sample_cards());
    // Contactless M1 cards: a factory-fresh 1K card in the field.
    reader->add_unit(std::make_shared<M1Field>(factory_card()));
    return reader;
}

}  // namespace qir::sim

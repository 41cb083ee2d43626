// The fixture's reader with the card slots of the standard reader: the
// sample CPU card in slot 0, the sample memory card in slot 1, the sample
// contactless card in the field and the sample identity card on the pad.
#pragma once

#include "fixture.h"
#include "units/card_slots.h"

namespace qir::test {

class CardSlotsTest : public SimReaderTest {
protected:
    void SetUp() override {
        SimReaderTest::SetUp();
        bus.with_reader(reader_id, [](sim::ReaderModel& r) { r.add_unit(sim::CardSlots::with_sample_cards()); });
    }
    // Runs f(CardSlots&) under the platform's lock: insert and remove cards.
    template <class F>
    auto cards(F&& f) {
        return bus.with_reader(reader_id, [&](sim::ReaderModel& r) { return f(*r.find_unit<sim::CardSlots>()); });
    }
};

}  // namespace qir::test

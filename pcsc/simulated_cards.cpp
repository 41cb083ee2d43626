// The driver over the simulated reader: cards go out and back in at run
// time through a control file, so that tests through pcscd can take a card
// away. QIR_PCSC_SIM_CARDS names the file; each of its lines names a card
// that is out of the reader:
//   contact   the CPU card of contact slot 0
//   m1        the MIFARE Classic card in the field
//   reader    the reader itself, pulled out (plugged in again, under the
//             same path, when the line goes)
// A card whose line is gone is put back as a fresh sample card. No file, or
// no variable: every card is in.
#include <cstdlib>
#include <fstream>
#include <string>

#include "driver.h"
#include "link/instance.h"
#include "sim_platform.h"
#include "units/card_slots.h"
#include "units/m1_field.h"

namespace qir::pcsc {

namespace {

struct CardsOut {
    bool contact = false;
    bool m1 = false;
    bool reader = false;
    bool operator==(const CardsOut&) const = default;
};

CardsOut read_control(const char* path) {
    CardsOut out;
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        if (word == "contact") out.contact = true;
        if (word == "m1") out.m1 = true;
        if (word == "reader") out.reader = true;
    }
    return out;
}

}  // namespace

void before_presence_check() {
    // Called under the driver's lock.
    static const char* const path = std::getenv("QIR_PCSC_SIM_CARDS");
    static CardsOut applied;
    if (!path) return;
    auto* bus = dynamic_cast<sim::SimPlatform*>(&link::current().platform());
    if (!bus) return;
    const CardsOut wanted = read_control(path);
    if (wanted == applied) return;
    if (wanted.reader != applied.reader) {
        if (wanted.reader) bus->unplug(0);
        else bus->replug(0);
    }
    bus->with_reader(0, [&](sim::ReaderModel& reader) {
        if (wanted.contact != applied.contact) {
            auto* slots = reader.find_unit<sim::CardSlots>();
            if (wanted.contact) slots->remove(0);
            else slots->insert(0, sim::CpuCard::sample());
        }
        if (wanted.m1 != applied.m1) {
            auto* field = reader.find_unit<sim::M1Field>();
            if (wanted.m1) field->remove();
            else field->insert(sim::factory_card());
        }
    });
    applied = wanted;
}

}  // namespace qir::pcsc

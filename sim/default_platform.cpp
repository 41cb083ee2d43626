// The platform of the qir_sim library: one simulated reader on its own
// simulated bus, so that applications and demos run without hardware.
//
// Two environment variables, read once when the library first looks for
// readers, let a program keep the M1 card from one run to the next (the
// qir tool's --simulate=FILE and --card FILE set them):
//   QIR_SIM_M1_CARD   an image (1024 or 4096 bytes) to put in the field
//   QIR_SIM_M1_STATE  an image file the card is loaded from when it exists
//                     (and QIR_SIM_M1_CARD is not set) and saved to after
//                     every command that changed the card (a command
//                     whose change cannot be saved is refused)
// An image that cannot be loaded leaves the bus without a reader.
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "link/platform.h"
#include "sim_platform.h"
#include "standard_reader.h"

namespace qir::link {

namespace {

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The reader as the environment asks for it; null when an image named
// there cannot be loaded.
std::shared_ptr<sim::ReaderModel> configured_reader() {
    const std::string card = environment("QIR_SIM_M1_CARD");
    const std::string state = environment("QIR_SIM_M1_STATE");
    std::string from = card;
    struct stat st {};
    if (from.empty() && !state.empty() && stat(state.c_str(), &st) == 0) from = state;
    std::optional<sim::MifareClassic> m1;
    if (!from.empty()) {
        std::string error;
        m1 = sim::MifareClassic::load(from, error);
        if (!m1) return nullptr;
    }
    return sim::make_standard_reader(std::move(m1), state);
}

}  // namespace

Platform& default_platform() {
    // Never destroyed: the library's workers may use it while the process exits.
    static sim::SimPlatform* const platform = [] {
        auto* p = new sim::SimPlatform;
        if (auto model = configured_reader()) {
            sim::SimDevice reader;
            reader.path = "sim:usb-1/reader0";
            reader.serial = "SIM0001";
            reader.reader = std::move(model);
            p->add(std::move(reader));
        }
        return p;
    }();
    return *platform;
}

}  // namespace qir::link

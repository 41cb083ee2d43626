// The platform of the qir_sim library: one simulated reader on its own
// simulated bus, so that applications and demos run without hardware.
//
// Environment variables, read once when the library first looks for
// readers. Two let a program keep the M1 card from one run to the next (the
// qir tool's --simulate=FILE and --card FILE set them):
//   QIR_SIM_M1_CARD   an image (1024 or 4096 bytes) to put in the field
//   QIR_SIM_M1_STATE  an image file the card is loaded from when it exists
//                     (and QIR_SIM_M1_CARD is not set) and saved to after
//                     every command that changed the card (a command
//                     whose change cannot be saved is refused)
// An image that cannot be loaded leaves the bus without a reader.
//   QIR_REPLAY        a capture (pcapng) that a replayed reader answers from
//                     instead of the simulated one (sim/replay.h), with
//                     QIR_REPLAY_TIMING=1 and QIR_REPLAY_LENIENT=1; a capture
//                     that cannot be read is named on stderr and leaves the
//                     bus without a reader. At exit the replay reports the
//                     recorded requests never sent.
//   QIR_CAPTURE       the session written to a capture file, as in libqir.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "link/capture_platform.h"
#include "link/platform.h"
#include "replay.h"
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

sim::SimPlatform* replayed_bus(const std::string& path) {
    std::string error;
    static sim::ReplayPlatform* const replay = new sim::ReplayPlatform(
        sim::make_replay_platform(path, sim::replay_options_from_environment(), error));
    if (!replay->platform) {
        std::fprintf(stderr, "qir replay: %s\n", error.c_str());
        return new sim::SimPlatform;
    }
    std::atexit([] {
        replay->platform->with_reader(0, [](sim::ReaderModel& m) {
            return static_cast<sim::ReplayModel&>(m).finish();
        });
    });
    return replay->platform.get();
}

sim::SimPlatform* simulated_bus() {
    auto* p = new sim::SimPlatform;
    if (auto model = configured_reader()) {
        sim::SimDevice reader;
        reader.path = "sim:usb-1/reader0";
        reader.serial = "SIM0001";
        reader.reader = std::move(model);
        p->add(std::move(reader));
    }
    return p;
}

}  // namespace

Platform& default_platform() {
    // Never destroyed: the library's workers may use it while the process exits.
    static Platform* const platform = [] {
        const std::string replay = environment("QIR_REPLAY");
        return &with_capture(replay.empty() ? *simulated_bus() : *replayed_bus(replay));
    }();
    return *platform;
}

}  // namespace qir::link

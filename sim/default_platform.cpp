// The platform of the qir_sim library: one simulated reader on its own
// simulated bus, so that applications and demos run without hardware.
#include "link/platform.h"
#include "sim_platform.h"
#include "standard_reader.h"

namespace qir::link {

Platform& default_platform() {
    // Never destroyed: the library's workers may use it while the process exits.
    static sim::SimPlatform* const platform = [] {
        auto* p = new sim::SimPlatform;
        sim::SimDevice reader;
        reader.path = "sim:usb-1/reader0";
        reader.serial = "SIM0001";
        reader.reader = sim::make_standard_reader();
        p->add(std::move(reader));
        return p;
    }();
    return *platform;
}

}  // namespace qir::link

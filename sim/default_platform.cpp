// The platform of the qir_sim library: one simulated reader on its own
// simulated bus, so that applications and demos run without hardware.
#include "link/platform.h"
#include "sim_platform.h"

namespace qir::link {

Platform& default_platform() {
    // Never destroyed: the library's workers may use it while the process exits.
    static sim::SimPlatform* const platform = [] {
        auto* p = new sim::SimPlatform;
        p->add_reader("sim:usb-1/reader0");
        return p;
    }();
    return *platform;
}

}  // namespace qir::link

// The platform of the qir library on Linux: hidraw.
#include "link/backend_linux.h"
#include "link/capture_platform.h"

namespace qir::link {

Platform& default_platform() {
    // Wrapped for a capture when QIR_CAPTURE asks for one. Never destroyed:
    // the library's workers may use it while the process exits.
    static Platform* const platform = &with_capture(*make_hidraw_platform().release());
    return *platform;
}

}  // namespace qir::link

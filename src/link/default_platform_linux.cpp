// The platform of the qir library on Linux: hidraw.
#include "link/backend_linux.h"

namespace qir::link {

Platform& default_platform() {
    // Never destroyed: the library's workers may use it while the process exits.
    static Platform* const platform = make_hidraw_platform().release();
    return *platform;
}

}  // namespace qir::link

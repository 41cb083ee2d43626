// The platform of the qir library on Windows: the HID class driver.
#include "link/backend_windows.h"

namespace qir::link {

Platform& default_platform() {
    // Never destroyed: the library's workers may use it while the process exits.
    static Platform* const platform = make_windows_platform().release();
    return *platform;
}

}  // namespace qir::link

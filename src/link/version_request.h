// The one request the link itself knows: the version request 31 11, which
// kq_init and kq_exit send and which the link sends on its own to get back
// in step with a reader after a timeout.
#pragma once

#include <cstdint>

namespace qir::link {

inline constexpr std::uint8_t kVersionRequest[] = {0x31, 0x11};

inline bool is_version_request(const std::uint8_t* request, int length) {
    return length == 2 && request[0] == kVersionRequest[0] && request[1] == kVersionRequest[1];
}

}  // namespace qir::link

// Clears memory that held a key or a password, in a way the compiler may not
// drop as a dead store.
#pragma once

#include <cstddef>

namespace qir::util {

inline void wipe(void* bytes, std::size_t n) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    while (n--) *p++ = 0;
}

}  // namespace qir::util

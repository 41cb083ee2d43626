// Clears memory that held a key or a password, in a way the compiler may not
// drop as a dead store.
#pragma once

#include <cstddef>
#include <cstring>

namespace qir::util {

inline void wipe(void* bytes, std::size_t n) {
    if (n == 0) return;  // memset wants a real pointer even for no bytes
#if defined(__GNUC__) || defined(__clang__)
    // A plain memset, then a barrier that makes the compiler assume the
    // zeroed bytes are read: the store cannot be dropped, and it runs at
    // memset's speed (this is on every request's path).
    std::memset(bytes, 0, n);
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    while (n--) *p++ = 0;
#endif
}

}  // namespace qir::util

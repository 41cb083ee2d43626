// Bytes as upper-case hex digits without spaces, for result lines that tests
// compare and print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qir::test {

inline std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

}  // namespace qir::test

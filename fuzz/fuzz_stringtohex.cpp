// Any text: kq_stringtohex writes the 1024 bytes of out and nothing beyond,
// returns (n + 1) / 2 for texts below 1024 bytes, and zeroes the rest.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t* out = static_cast<std::uint8_t*>(std::malloc(1024));  // exact: ASan sees overruns
    const qir_string text{reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size)};
    const std::int32_t m = kq_stringtohex(text, out);
    const std::int32_t expected = size < 1024 ? static_cast<std::int32_t>((size + 1) / 2) : QIR_E_LENGTH;
    if (m != expected) std::abort();
    for (std::size_t i = m > 0 ? static_cast<std::size_t>(m) : 0; i < 1024; ++i)
        if (out[i] != 0) std::abort();
    std::free(out);
    return 0;
}

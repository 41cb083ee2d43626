// Any sequence of input reports from a reader: frames are checked and
// joined without reading or writing past a buffer, and no message exceeds
// 1082 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/reassembly.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qir::link::Reassembly reassembly;
    std::uint8_t report[65];
    for (std::size_t offset = 0; offset < size; offset += 65) {
        const std::size_t n = size - offset < 65 ? size - offset : 65;
        std::memset(report, 0, sizeof report);
        std::memcpy(report, data + offset, n);
        using Step = qir::link::Reassembly::Step;
        if (reassembly.take(report) == Step::complete &&
            reassembly.message().length > qir::link::kMaxMessage)
            std::abort();
        if (reassembly.collected() > qir::link::kMaxMessage) std::abort();
    }
    return 0;
}

// libFuzzer: the report-descriptor parser on arbitrary bytes. It must never
// read past the descriptor, and what it reports must be consistent.
#include <cstdint>
#include <cstdlib>

#include "link/hid_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = qir::link::parse_report_descriptor({data, size});
    // A report length counts the report id byte: 1 is impossible.
    if (parsed.ok() && (parsed.summary.input_report_length == 1 ||
                        parsed.summary.output_report_length == 1))
        std::abort();
    if (!parsed.ok() && parsed.summary.usage_page != 0) std::abort();
    return 0;
}

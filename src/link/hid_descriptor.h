// A small HID report-descriptor parser: what discovery needs of a device's
// descriptor, namely the usage page of its first top-level collection and the
// lengths of its input and output reports.
//
// Report lengths count the report id byte, as Windows counts them: the
// longest report of a kind, in whole bytes, plus one, whether or not the
// device numbers its reports (a 64-byte unnumbered report gives 65). They
// cover the reports declared inside the first top-level collection.
// Pure function; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qir::link {

struct DescriptorSummary {
    std::uint16_t usage_page = 0;            // of the first top-level collection
    std::uint16_t input_report_length = 0;   // 0: no input report
    std::uint16_t output_report_length = 0;  // 0: no output report
    bool numbered = false;                   // reports carry a report id byte
};

enum class DescriptorError {
    none,
    truncated,            // an item runs past the end
    no_collection,        // no top-level collection at all
    unbalanced,           // End Collection or Pop without its opening item
    too_deep,             // nesting beyond the parser's fixed stacks
};

struct ParsedDescriptor {
    DescriptorError error = DescriptorError::none;
    DescriptorSummary summary;
    bool ok() const { return error == DescriptorError::none; }
};

ParsedDescriptor parse_report_descriptor(std::span<const std::uint8_t> descriptor);

}  // namespace qir::link

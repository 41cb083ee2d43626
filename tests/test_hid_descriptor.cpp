// The report-descriptor parser: usage page of the first top-level collection,
// report lengths counted with the report id byte, and malformed descriptors.
#include <gtest/gtest.h>

#include <vector>

#include "link/hid_descriptor.h"

namespace qir::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The reader's own descriptor: vendor page, one 64-byte input and one
// 64-byte output report, no report ids.
const Bytes kReader = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,              //
                       0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //
                       0x95, 0x40, 0x81, 0x02,                                //
                       0x09, 0x03, 0x95, 0x40, 0x91, 0x02, 0xC0};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Good {
    const char* name;
    Bytes descriptor;
    std::uint16_t usage_page, input, output;
    bool numbered;
};

TEST(HidDescriptor, SummaryOfWellFormedDescriptors) {
    const Good cases[] = {
        {"the reader", kReader, 0xFF00, 65, 65, false},
        {"long item skipped", cat({{0xFE, 0x02, 0x10, 0xAA, 0xBB}, kReader}), 0xFF00, 65, 65,
         false},
        // Logical Maximum with 4 data bytes (size code 3) must not shift the walk.
        {"four-byte item", cat({{0x27, 0xFF, 0xFF, 0x00, 0x00}, kReader}), 0xFF00, 65, 65, false},
        // Usage page of the first collection only; reports of the second are
        // not counted. Report id 1 carries 8 bytes: 9 with the id.
        {"two collections, numbered",
         {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02,
          0xC0,  //
          0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x95, 0x20, 0x81, 0x02,
          0xC0},
         0x0001, 9, 0, true},
        // The longest report of a kind counts: id 1 has 8 bytes, id 2 has 16.
        {"longest of several ids",
         {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08,  //
          0x85, 0x01, 0x95, 0x08, 0x81, 0x02,                    //
          0x85, 0x02, 0x95, 0x10, 0x81, 0x02, 0x95, 0x04, 0x91, 0x02, 0xC0},
         0xFF00, 17, 5, true},
        // Bits add up per report and round up to whole bytes: 3 x 1 + 1 x 6 = 9 bits.
        {"bit fields",
         {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x06,
          0x95, 0x01, 0x81, 0x03, 0xC0},
         0x0001, 3, 0, false},
        // A 32-bit usage carries its own page, ahead of the usage page in force.
        {"extended usage", {0x05, 0x01, 0x0B, 0x01, 0x00, 0xC0, 0xFF, 0xA1, 0x01, 0xC0}, 0xFFC0, 0,
         0, false},
        // Pop restores the usage page that Push saved.
        {"push and pop", {0x06, 0x00, 0xFF, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x01, 0xA1, 0x01, 0xC0},
         0xFF00, 0, 0, false},
        // Reports inside a nested collection belong to the top-level one.
        {"nested collection",
         {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xA1, 0x02, 0x75, 0x08, 0x95, 0x40, 0x81,
          0x02, 0xC0, 0x95, 0x40, 0x91, 0x02, 0xC0},
         0xFF00, 65, 65, false},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedDescriptor parsed = parse_report_descriptor(c.descriptor);
        ASSERT_TRUE(parsed.ok()) << static_cast<int>(parsed.error);
        EXPECT_EQ(parsed.summary.usage_page, c.usage_page);
        EXPECT_EQ(parsed.summary.input_report_length, c.input);
        EXPECT_EQ(parsed.summary.output_report_length, c.output);
        EXPECT_EQ(parsed.summary.numbered, c.numbered);
    }
}

TEST(HidDescriptor, MalformedDescriptorsAreRefused) {
    const struct {
        const char* name;
        Bytes descriptor;
        DescriptorError error;
    } cases[] = {
        {"empty", {}, DescriptorError::no_collection},
        {"no collection", {0x06, 0x00, 0xFF, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02},
         DescriptorError::no_collection},
        {"item data cut off", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x26, 0xFF},
         DescriptorError::truncated},
        {"long item cut off", {0xFE, 0x10, 0x00, 0x01}, DescriptorError::truncated},
        {"end without collection", {0xC0, 0xA1, 0x01, 0xC0}, DescriptorError::unbalanced},
        {"pop without push", {0xB4, 0xA1, 0x01, 0xC0}, DescriptorError::unbalanced},
        {"push past the stack", Bytes(9, 0xA4), DescriptorError::too_deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_report_descriptor(c.descriptor).error, c.error);
    }
}

TEST(HidDescriptor, EveryTruncationOfTheReaderDescriptorIsSafe) {
    // Cut after each byte: a parse never reads past the end, and a cut that
    // splits an item is reported as such.
    for (std::size_t n = 0; n < kReader.size(); ++n) {
        const Bytes cut(kReader.begin(), kReader.begin() + static_cast<std::ptrdiff_t>(n));
        const ParsedDescriptor parsed = parse_report_descriptor(cut);
        if (parsed.ok()) {
            EXPECT_EQ(parsed.summary.usage_page, 0xFF00) << n;
        }
    }
    EXPECT_EQ(parse_report_descriptor(Bytes(kReader.begin(), kReader.begin() + 2)).error,
              DescriptorError::truncated);
}

}  // namespace
}  // namespace qir::link

// Walks the items of a report descriptor, keeping the global state (with
// Push/Pop) and the first usage of each main item's local state, and adds
// up the bits of every input and output item per report id inside the first
// top-level collection.
#include "link/hid_descriptor.h"

#include <algorithm>
#include <array>

namespace qir::link {
namespace {

enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };

// Main item tags.
constexpr std::uint8_t kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kEndCollection = 0xC;
// Global item tags.
constexpr std::uint8_t kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9,
                       kPush = 0xA, kPop = 0xB;
// Local item tag.
constexpr std::uint8_t kUsage = 0x0;
constexpr std::uint8_t kLongItemPrefix = 0xFE;
constexpr std::size_t kMaxPushDepth = 8;

struct Globals {
    std::uint32_t usage_page = 0;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint8_t report_id = 0;
};

std::uint16_t report_length(const std::array<std::uint64_t, 256>& bits) {
    const std::uint64_t longest = *std::max_element(bits.begin(), bits.end());
    if (longest == 0) return 0;
    const std::uint64_t bytes = (longest + 7) / 8 + 1;  // plus the report id byte
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(bytes, 0xFFFF));
}

}  // namespace

ParsedDescriptor parse_report_descriptor(std::span<const std::uint8_t> d) {
    ParsedDescriptor result;
    Globals globals;
    std::array<Globals, kMaxPushDepth> pushed{};
    std::size_t push_depth = 0;
    // Page of the first Usage since the last main item, when it came as a
    // 32-bit extended usage; otherwise the usage page in force applies.
    bool have_usage = false;
    std::uint32_t first_usage_page = 0;
    bool first_usage_extended = false;
    int depth = 0;
    int top_level_collections = 0;
    std::array<std::uint64_t, 256> input_bits{};
    std::array<std::uint64_t, 256> output_bits{};

    std::size_t at = 0;
    while (at < d.size()) {
        const std::uint8_t prefix = d[at];
        if (prefix == kLongItemPrefix) {
            if (at + 3 > d.size()) return {DescriptorError::truncated, {}};
            const std::size_t skip = 3 + std::size_t{d[at + 1]};
            if (at + skip > d.size()) return {DescriptorError::truncated, {}};
            at += skip;
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        const auto type = static_cast<std::uint8_t>((prefix >> 2) & 3);
        const auto tag = static_cast<std::uint8_t>(prefix >> 4);
        if (at + 1 + size > d.size()) return {DescriptorError::truncated, {}};
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value |= static_cast<std::uint32_t>(d[at + 1 + i]) << (8 * i);
        at += 1 + size;

        if (type == kGlobal) {
            switch (tag) {
            case kUsagePage: globals.usage_page = value; break;
            case kReportSize: globals.report_size = value; break;
            case kReportCount: globals.report_count = value; break;
            case kReportId:
                globals.report_id = static_cast<std::uint8_t>(value);
                result.summary.numbered = true;
                break;
            case kPush:
                if (push_depth == kMaxPushDepth) return {DescriptorError::too_deep, {}};
                pushed[push_depth++] = globals;
                break;
            case kPop:
                if (push_depth == 0) return {DescriptorError::unbalanced, {}};
                globals = pushed[--push_depth];
                break;
            default: break;
            }
        } else if (type == kLocal) {
            if (tag == kUsage && !have_usage) {
                have_usage = true;
                first_usage_extended = size == 4;
                first_usage_page = value >> 16;
            }
        } else if (type == kMain) {
            const bool in_first = depth > 0 && top_level_collections == 1;
            switch (tag) {
            case kCollection:
                if (depth == 0 && ++top_level_collections == 1) {
                    const std::uint32_t page =
                        have_usage && first_usage_extended ? first_usage_page : globals.usage_page;
                    result.summary.usage_page = static_cast<std::uint16_t>(page);
                }
                ++depth;
                break;
            case kEndCollection:
                if (depth == 0) return {DescriptorError::unbalanced, {}};
                --depth;
                break;
            case kInput:
            case kOutput:
                if (in_first) {
                    auto& bits = tag == kInput ? input_bits : output_bits;
                    bits[globals.report_id] += std::uint64_t{globals.report_size} *
                                               std::uint64_t{globals.report_count};
                }
                break;
            default: break;  // Feature and reserved tags
            }
            have_usage = false;  // local state ends with each main item
        }
    }
    if (top_level_collections == 0) return {DescriptorError::no_collection, {}};
    result.summary.input_report_length = report_length(input_bits);
    result.summary.output_report_length = report_length(output_bits);
    return result;
}

}  // namespace qir::link

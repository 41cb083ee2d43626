#include "m1_formats.h"

#include <algorithm>
#include <cctype>

namespace qir::tool::mfd {

namespace {

const char* const kAccepted =
    "accepted: a raw image of 320, 1024, 2048 or 4096 bytes (.mfd, .bin), an .eml image (one block of 32 hex "
    "digits a line) or a .json dump (\"blocks\" as hex strings by number); --format raw|eml|json chooses";

std::string extension_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot + 1);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return e;
}

// What a file holds, for a message: "binary data (1000 bytes)", "text
// starting 'abc'".
std::string found(const Bytes& bytes) {
    if (bytes.empty()) return "found an empty file";
    const bool text = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) {
        return b == '\n' || b == '\r' || b == '\t' || (b >= 0x20 && b < 0x7F);
    });
    if (!text) return "found binary data of " + std::to_string(bytes.size()) + " bytes";
    const std::string s(bytes.begin(), bytes.end());
    std::string start = s.substr(0, std::min<std::size_t>(s.find('\n'), 40));
    return "found text of " + std::to_string(bytes.size()) + " bytes starting '" + escaped(start) + "'";
}

[[noreturn]] void wrong(const std::string& path, const std::string& expected, const std::string& what) {
    usage_failure(path + ": not " + expected + ": " + what + "; " + kAccepted);
}

// 32 hex digits, no spaces: one block.
bool parse_block(const std::string& text, std::uint8_t* into) {
    if (text.size() != 2 * m1::kBlockSize) return false;
    std::string error;
    const auto bytes = parse_bytes(text, error);
    if (!bytes || bytes->size() != m1::kBlockSize) return false;
    std::copy(bytes->begin(), bytes->end(), into);
    return true;
}

std::string hex_run(const std::uint8_t* bytes, std::size_t n) {
    std::string s = to_hex(bytes, n);
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

// A block count of a card's size; the image's bytes of that size.
Bytes sized(const std::string& path, int blocks, const std::string& expected) {
    if (sectors_of_image_size(static_cast<std::size_t>(blocks) * m1::kBlockSize) == 0)
        wrong(path, expected, "found " + std::to_string(blocks) + " blocks, where a card has 20, 64, 128 or 256");
    return Bytes(static_cast<std::size_t>(blocks) * m1::kBlockSize);
}

Bytes decode_eml(const std::string& path, const Bytes& file) {
    const std::string expected = "an .eml image (one block of 32 hex digits a line)";
    std::vector<std::string> lines;
    const std::string text(file.begin(), file.end());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    Bytes out = sized(path, static_cast<int>(lines.size()), expected);
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!parse_block(lines[i], out.data() + i * m1::kBlockSize))
            wrong(path, expected, "line " + std::to_string(i + 1) + " is '" + escaped(lines[i].substr(0, 40)) + "'");
    return out;
}

Bytes decode_json(const std::string& path, const Bytes& file) {
    const std::string expected = "a .json dump";
    Json doc;
    try {
        doc = Json::parse(file.begin(), file.end());
    } catch (const Json::exception&) {
        wrong(path, expected, found(file) + ", which is no JSON");
    }
    if (!doc.is_object() || !doc.contains("blocks") || !doc["blocks"].is_object())
        wrong(path, expected, "found JSON without a \"blocks\" object");
    const Json& blocks = doc["blocks"];
    Bytes out = sized(path, static_cast<int>(blocks.size()), expected);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::string n = std::to_string(i);
        if (!blocks.contains(n)) wrong(path, expected, "block " + n + " is missing from \"blocks\"");
        const Json& b = blocks[n];
        if (!b.is_string() || !parse_block(b.get<std::string>(), out.data() + i * m1::kBlockSize))
            wrong(path, expected, "block " + n + " is " + escaped(b.dump().substr(0, 40)) + ", not 32 hex digits");
    }
    return out;
}

// UID, ATQA and SAK as block 0 holds them (a 4-byte UID when byte 4 is
// their BCC, else a 7-byte one).
Activation from_block0(const Image& image) {
    const std::uint8_t* b = image.block(0);
    const bool single = b[4] == (b[0] ^ b[1] ^ b[2] ^ b[3]);
    const std::size_t uid = single ? 4 : 7, sak = single ? 5 : 7;
    return Activation{{}, Bytes(b, b + uid), Bytes{b[sak + 1], b[sak + 2]}, b[sak]};
}

}  // namespace

void add_format_option(CLI::App* cmd, std::string& target) {
    cmd->add_option("--format", target, "the image file's format: raw (.mfd, .bin), eml or json (default: by extension, "
                                        "raw for any other)")
        ->type_name("raw|eml|json")
        ->check(CLI::IsMember({"raw", "eml", "json"}));
}

Format format_of(const std::string& path, const std::string& chosen) {
    const std::string name = chosen.empty() ? extension_of(path) : chosen;
    if (name == "eml") return Format::eml;
    if (name == "json") return Format::json;
    return Format::raw;
}

Image load_image(const std::string& path, const std::string& chosen_format) {
    // The largest file of any format: a 4K card as JSON with its keys.
    Bytes file = read_file(path, 64 * 1024);
    if (file.size() > 64 * 1024) usage_failure(path + ": more than 64 KiB, larger than any card image; " + kAccepted);
    switch (format_of(path, chosen_format)) {
        case Format::eml: return parse_image(path, decode_eml(path, file));
        case Format::json: return parse_image(path, decode_json(path, file));
        case Format::raw: break;
    }
    if (sectors_of_image_size(file.size()) == 0)
        wrong(path, "a raw image", found(file));
    return parse_image(path, std::move(file));
}

Bytes encode_image(const Image& image, Format format, const Activation* card) {
    if (format == Format::raw) return image.bytes;
    if (format == Format::eml) {
        std::string text;
        for (int b = 0; b < image.block_count(); ++b) text += hex_run(image.block(b), m1::kBlockSize) + "\n";
        return Bytes(text.begin(), text.end());
    }
    const Activation info = card ? *card : from_block0(image);
    Json doc = {{"Created", "qir"}, {"FileType", "mfcard"}};
    doc["Card"] = {{"UID", hex_run(info.uid.data(), info.uid.size())},
                   {"ATQA", hex_run(info.atqa.data(), info.atqa.size())},
                   {"SAK", hex_run(&info.sak, 1)}};
    Json blocks = Json::object();
    for (int b = 0; b < image.block_count(); ++b) blocks[std::to_string(b)] = hex_run(image.block(b), m1::kBlockSize);
    doc["blocks"] = std::move(blocks);
    Json keys = Json::object();
    for (int s = 0; s < image.sector_count(); ++s) {
        const std::uint8_t* t = image.block(m1::trailer_block(s));
        keys[std::to_string(s)] = {{"KeyA", hex_run(t, m1::kKeySize)},
                                   {"KeyB", hex_run(t + kKeyBAt, m1::kKeySize)},
                                   {"AccessConditions", hex_run(t + kAccessAt, 4)}};
    }
    doc["SectorKeys"] = std::move(keys);
    const std::string text = doc.dump(2) + "\n";
    return Bytes(text.begin(), text.end());
}

}  // namespace qir::tool::mfd

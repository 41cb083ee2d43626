// qir m1 show FILE: a card image decoded, without a reader: per sector its
// keys and access bytes, each block's access conditions in words, value
// blocks with their value, the manufacturer block; as text, JSON or (with
// --html) one self-contained page with the card as a coloured sector map.
#include "cli.h"
#include "m1_formats.h"
#include "m1_image.h"

namespace qir::tool {

namespace {

using mfd::Image;

// Who may do something: a mask of keys, as words.
std::string who(unsigned mask) {
    switch (mask) {
        case m1::kAllowA: return "key A";
        case m1::kAllowB: return "key B";
        case m1::kAllowA | m1::kAllowB: return "key A or B";
        default: return "never";
    }
}

std::string hex_of(const std::uint8_t* b, std::size_t n) { return to_hex(b, n); }

// One block decoded.
struct BlockView {
    int number;
    std::string kind;  // manufacturer, data, value, trailer, unread
    std::string data;
    std::optional<std::int32_t> value;
    Json access = Json::object();  // what each key may do, in words
    std::string words;             // the same as one line of text
};

struct SectorView {
    int number;
    bool unread;
    std::string key_a, key_b, access, gp;
    std::vector<BlockView> blocks;
};

std::vector<SectorView> decode(const Image& image) {
    std::vector<SectorView> sectors;
    for (int s = 0; s < image.sector_count(); ++s) {
        const std::uint8_t trailer = m1::trailer_block(s);
        const std::uint8_t* t = image.block(trailer);
        const m1::AccessBytes access = image.access(s);
        SectorView v{s, image.sector_unread(s), hex_of(t, m1::kKeySize), hex_of(t + mfd::kKeyBAt, m1::kKeySize),
                     hex_of(access.data(), access.size()), hex_of(t + mfd::kGpAt, 1), {}};
        const m1::AccessConditions c = m1::decode_access(access);
        const m1::TrailerAccess& ta = m1::kTrailerAccess[c[3]];
        // Where key B can be read it is data, and no key.
        const unsigned usable = ta.key_b_read ? m1::kAllowA : m1::kAllowA | m1::kAllowB;
        for (int b = m1::first_block(s); b <= trailer; ++b) {
            BlockView block{b, "data", hex_of(image.block(b), m1::kBlockSize), std::nullopt, Json::object(), ""};
            if (v.unread) {
                block.kind = "unread";
                block.words = "not read by the dump";
            } else if (b == trailer) {
                block.kind = "trailer";
                const auto k = [&](unsigned mask) { return who(mask & usable); };
                block.access = {{"key_a_write", k(ta.key_a_write)},   {"access_read", who(ta.access_read)},
                                {"access_write", k(ta.access_write)}, {"key_b_read", who(ta.key_b_read)},
                                {"key_b_write", k(ta.key_b_write)}};
                block.words = "key A: write " + k(ta.key_a_write) + "; access bytes: read " + who(ta.access_read) +
                              ", write " + k(ta.access_write) + "; key B: read " + who(ta.key_b_read) + ", write " +
                              k(ta.key_b_write);
            } else {
                if (b == 0) block.kind = "manufacturer";
                const auto* rights = m1::kDataAccess[c[static_cast<std::size_t>(m1::access_group(static_cast<std::uint8_t>(b)))]];
                static const char* const kOps[] = {"read", "write", "increment", "decrement"};
                for (int op = 0; op < 4; ++op) {
                    // Block 0 is read-only whatever the conditions say.
                    const std::string w = who(b == 0 && op > 0 ? 0 : rights[op] & usable);
                    block.access[kOps[op]] = w;
                    block.words += std::string(op ? ", " : "") + kOps[op] + " " + w;
                }
                if (b != 0) {
                    block.value = m1::value_of(image.block(b));
                    if (block.value) block.kind = "value";
                }
            }
            v.blocks.push_back(std::move(block));
        }
        sectors.push_back(std::move(v));
    }
    return sectors;
}

// Block 0: UID, BCC and the rest as a 4-byte-UID card writes them, or the
// 7-byte UID when byte 4 is no BCC.
Json manufacturer(const Image& image) {
    const std::uint8_t* b = image.block(0);
    const std::uint8_t bcc = b[0] ^ b[1] ^ b[2] ^ b[3];
    const bool single = b[4] == bcc;
    const std::size_t sak = single ? 5 : 7;
    Json m = {{"uid", hex_of(b, single ? 4 : 7)}};
    if (single) m["bcc"] = hex_of(b + 4, 1);
    m["sak"] = hex_of(b + sak, 1);
    m["atqa"] = hex_of(b + sak + 1, 2);
    m["data"] = hex_of(b + sak + 3, m1::kBlockSize - sak - 3);
    return m;
}

std::string html_escape(const std::string& text) {
    std::string s;
    for (const char ch : escaped(text)) {
        switch (ch) {
            case '<': s += "&lt;"; break;
            case '>': s += "&gt;"; break;
            case '&': s += "&amp;"; break;
            case '"': s += "&quot;"; break;
            default: s += ch;
        }
    }
    return s;
}

// One page, its style inline and no script: the sector map (a row a
// sector, a cell a block, coloured by kind), then the legend.
std::string html_page(const std::string& path, const Image& image, const Json& maker,
                      const std::vector<SectorView>& sectors) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>Card image " + html_escape(path) +
        "</title>\n<style>\nbody{font-family:sans-serif;margin:1em}\ntable{border-collapse:collapse}\n"
        "td,th{border:1px solid #888;padding:3px 6px;font-size:12px;vertical-align:top}\n"
        "td.manufacturer{background:#d0d0d0}\ntd.data{background:#cfe3ff}\ntd.value{background:#c8f0c8}\n"
        "td.trailer{background:#ffd8a8}\ntd.unread{background:#f4b4b4}\ncode{font-size:11px}\n</style>\n"
        "</head><body>\n<h1>Card image " + html_escape(path) + "</h1>\n<p>" + mfd::size_name(image.sector_count()) +
        " card, " + std::to_string(image.block_count()) + " blocks; UID " + maker["uid"].get<std::string>() +
        ", SAK " + maker["sak"].get<std::string>() + ", ATQA " + maker["atqa"].get<std::string>() + "</p>\n"
        "<p>Legend: <span style=\"background:#d0d0d0\">manufacturer</span> <span style=\"background:#cfe3ff\">data"
        "</span> <span style=\"background:#c8f0c8\">value</span> <span style=\"background:#ffd8a8\">trailer</span> "
        "<span style=\"background:#f4b4b4\">not read</span></p>\n<table>\n<tr><th>sector</th><th>keys</th>"
        "<th>blocks</th></tr>\n";
    for (const SectorView& s : sectors) {
        page += "<tr><th>sector " + std::to_string(s.number) + "</th><td>key A <code>" + s.key_a +
                "</code><br>key B <code>" + s.key_b + "</code><br>access <code>" + s.access + "</code></td><td>";
        for (const BlockView& b : s.blocks) {
            std::string what = b.kind == "value" ? "value " + std::to_string(*b.value) : b.kind;
            page += "<table style=\"display:inline-table;margin:2px\"><tr><td class=\"" + b.kind + "\">block " +
                    std::to_string(b.number) + ": " + what + "<br><code>" + b.data + "</code><br>" +
                    html_escape(b.words) + "</td></tr></table>";
        }
        page += "</td></tr>\n";
    }
    return page + "</table>\n</body></html>\n";
}

struct ShowArgs {
    std::string image, format, html;
};

void show(Context& c, const ShowArgs& a) {
    const Image image = mfd::load_image(a.image, a.format);
    const std::vector<SectorView> sectors = decode(image);
    const Json maker = manufacturer(image);
    Json& r = c.out.result();
    r["file"] = a.image;
    r["size"] = mfd::size_name(image.sector_count());
    r["blocks"] = image.block_count();
    r["manufacturer"] = maker;
    std::string head = a.image + ": " + mfd::size_name(image.sector_count()) + " card image, " +
                       std::to_string(image.block_count()) + " blocks\nmanufacturer block: UID " +
                       maker["uid"].get<std::string>();
    if (maker.contains("bcc")) head += ", BCC " + maker["bcc"].get<std::string>();
    c.out.line(head + ", SAK " + maker["sak"].get<std::string>() + ", ATQA " + maker["atqa"].get<std::string>() +
               ", maker data " + maker["data"].get<std::string>());
    Json list = Json::array();
    for (const SectorView& s : sectors) {
        Json js = {{"sector", s.number}, {"unread", s.unread}};
        if (s.unread) {
            c.out.line("sector " + std::to_string(s.number) + ": not read by the dump");
        } else {
            js["key_a"] = s.key_a;
            js["key_b"] = s.key_b;
            js["access_bytes"] = s.access;
            js["gp"] = s.gp;
            c.out.line("sector " + std::to_string(s.number) + ": key A " + s.key_a + ", key B " + s.key_b +
                       ", access bytes " + s.access + ", GP " + s.gp);
        }
        Json blocks = Json::array();
        for (const BlockView& b : s.blocks) {
            Json jb = {{"block", b.number}, {"kind", b.kind}, {"data", b.data}};
            if (b.value) jb["value"] = *b.value;
            if (!b.access.empty()) jb["access"] = b.access;
            blocks.push_back(std::move(jb));
            if (s.unread) continue;
            std::string line = "  block " + std::to_string(b.number) + " " + b.kind;
            if (b.value) line += " " + std::to_string(*b.value);
            c.out.line(line + ": " + b.words);
        }
        js["blocks"] = std::move(blocks);
        list.push_back(std::move(js));
    }
    r["sectors"] = std::move(list);
    if (!a.html.empty()) {
        const std::string page = html_page(a.image, image, maker, sectors);
        write_file_atomically(a.html, Bytes(page.begin(), page.end()), true);
        r["html"] = a.html;
        c.out.line("sector map written to " + a.html);
    }
}

}  // namespace

void add_m1_show_command(Registry& reg, CLI::App* m1) {
    auto a = std::make_shared<ShowArgs>();
    CLI::App* cmd = reg.command(m1, "show", "decode an image file: keys, access conditions in words, values",
                                [a](Context& c) { show(c, *a); });
    cmd->add_option("FILE", a->image, "the image: raw (.mfd, .bin), .eml or .json")->required();
    mfd::add_format_option(cmd, a->format);
    cmd->add_option("--html", a->html, "also write one self-contained HTML page with the card as a coloured sector map")
        ->type_name("FILE");
}

}  // namespace qir::tool

// Subcommands for M1 cards: activation, keys, blocks, values, trailers.
//
// A card's authentication lasts while it stays in the field, but a new run
// of the tool may face a fresh card (the simulated reader starts anew each
// run): every block command therefore takes --key A|B:KEY to activate the
// card and authenticate to the block's sector first, in the same session.
#include <cstring>

#include "cli.h"
#include "util/m1_layout.h"
#include "util/wipe.h"

namespace qir::tool {

namespace {

// A key from the command line, wiped when it goes.
struct Key {
    std::uint8_t type = 0;  // 0 key A, 1 key B
    std::uint8_t bytes[m1::kKeySize] = {};
    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key() { util::wipe(bytes, sizeof bytes); }
};

std::optional<std::uint8_t> parse_key_type(const std::string& text) {
    if (text == "A" || text == "a") return 0;
    if (text == "B" || text == "b") return 1;
    return std::nullopt;
}

// Exactly six bytes of hex.
bool parse_key_bytes(const std::string& text, std::uint8_t (&out)[m1::kKeySize]) {
    auto bytes = parse_hex(text);
    const bool ok = bytes && bytes->size() == m1::kKeySize;
    if (ok) std::memcpy(out, bytes->data(), m1::kKeySize);
    if (bytes) util::wipe(bytes->data(), bytes->size());
    return ok;
}

// The arguments with the options taken out.
struct Parsed {
    Args args;
    std::optional<Key> key;
    bool force = false;
};

// Takes --key A|B:KEY (and --force where allowed) from anywhere among the
// arguments; nullopt after a usage message.
std::optional<Parsed> parse_options(const Args& args, bool allow_force) {
    Parsed p;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--force" && allow_force) {
            p.force = true;
        } else if (a == "--key") {
            const std::string value = i + 1 < args.size() ? args[++i] : "";
            const auto colon = value.find(':');
            Key k;
            const auto type = parse_key_type(value.substr(0, colon));
            if (colon == std::string::npos || !type || !parse_key_bytes(value.substr(colon + 1), k.bytes)) {
                usage_error("--key takes A:KEY or B:KEY, KEY being 12 hex digits");
                return std::nullopt;
            }
            k.type = *type;
            p.key = k;
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            usage_error("unknown option " + a);
            return std::nullopt;
        } else {
            p.args.push_back(a);
        }
    }
    return p;
}

// Opens the session and, with a key given, activates the card and
// authenticates to the sector of `block`.
int start(Session& s, const std::optional<Key>& key, std::uint8_t block) {
    if (!s.open()) return kExitFailed;
    if (!key) return kExitOk;
    std::uint8_t answer[QIR_MAX_DATA], length = 0;
    if (const int r = s.check("kq_m1_active", s.api().kq_m1_active(s.handle(), 0, &length, answer)))
        return r;
    return s.check("kq_m1_authentication_pass",
                   s.api().kq_m1_authentication_pass(s.handle(), block, key->type, key->bytes));
}

int activate(Session& s, const Args& args) {
    if (args.size() > 1) return usage_error("m1-active takes at most PARAM");
    const auto param = optional_param(args, 0);
    if (!param) return usage_error("PARAM is 0..65535");
    if (!s.open()) return kExitFailed;
    std::uint8_t answer[QIR_MAX_DATA], length = 0;
    const int r = s.check("kq_m1_active", s.api().kq_m1_active(s.handle(), *param, &length, answer));
    if (r != kExitOk) return r;
    std::printf("answer: %s (%u bytes)\n", to_hex(answer, length).c_str(), length);
    return kExitOk;
}

int card_type(Session& s, const Args& args) {
    if (args.size() != 1) return usage_error("m1-type takes TYPE");
    const auto type = parse_byte(args[0]);
    if (!type) return usage_error("TYPE is a byte, 0..255");
    if (!s.open()) return kExitFailed;
    return s.check("kq_m1_type", s.api().kq_m1_type(s.handle(), *type));
}

int auth(Session& s, const Args& args) {
    if (args.size() != 3) return usage_error("m1-auth takes BLOCK A|B KEY");
    const auto block = parse_byte(args[0]);
    if (!block) return usage_error("BLOCK is 0..255");
    Key key;
    const auto type = parse_key_type(args[1]);
    if (!type) return usage_error("the key type is A or B");
    key.type = *type;
    if (!parse_key_bytes(args[2], key.bytes)) return usage_error("KEY is 12 hex digits");
    const int r = start(s, key, *block);
    if (r == kExitOk)
        std::printf("authenticated to sector %d with key %c\n", m1::sector_of(*block), "AB"[key.type]);
    return r;
}

int read(Session& s, const Args& all) {
    auto p = parse_options(all, false);
    if (!p) return kExitUsage;
    if (p->args.size() != 1) return usage_error("m1-read takes BLOCK");
    const auto block = parse_byte(p->args[0]);
    if (!block) return usage_error("BLOCK is 0..255");
    if (const int r = start(s, p->key, *block)) return r;
    std::uint8_t data[QIR_MAX_DATA], length = 0;
    if (const int r = s.check("kq_m1_read", s.api().kq_m1_read(s.handle(), *block, &length, data))) return r;
    std::printf("block %u: %s\n", *block, to_hex(data, length).c_str());
    return kExitOk;
}

int write(Session& s, const Args& all) {
    auto p = parse_options(all, false);
    if (!p) return kExitUsage;
    if (p->args.size() != 2) return usage_error("m1-write takes BLOCK HEX");
    const auto block = parse_byte(p->args[0]);
    if (!block) return usage_error("BLOCK is 0..255");
    if (m1::is_trailer_block(*block))
        return usage_error("block " + p->args[0] + " is a sector trailer: write it with m1-trailer");
    auto data = parse_hex(p->args[1]);
    if (!data || data->size() != m1::kBlockSize) return usage_error("a block is 16 bytes of hex");
    if (const int r = start(s, p->key, *block)) return r;
    return s.check("kq_m1_write", s.api().kq_m1_write(s.handle(), *block, m1::kBlockSize, data->data()));
}

int value(Session& s, const Args& all) {
    auto p = parse_options(all, false);
    if (!p) return kExitUsage;
    const Args& a = p->args;
    if (a.size() < 2) return usage_error("m1-value takes read|write|inc|dec BLOCK [N]");
    const std::string& op = a[0];
    const bool reading = op == "read";
    if (!reading && op != "write" && op != "inc" && op != "dec")
        return usage_error("m1-value takes read, write, inc or dec");
    if (a.size() != (reading ? 2u : 3u))
        return usage_error(reading ? "m1-value read takes BLOCK" : "m1-value " + op + " takes BLOCK N");
    const auto block = parse_byte(a[1]);
    if (!block) return usage_error("BLOCK is 0..255");
    std::int32_t n = 0;
    if (!reading) {
        // A value is any 32-bit number; an operand travels in three bytes.
        const auto v = op == "write" ? parse_number(a[2], INT32_MIN, UINT32_MAX)
                                     : parse_number(a[2], 0, 0xFFFFFF);
        if (!v) return usage_error(op == "write" ? "N is a 32-bit value" : "N is 0..16777215 (0xFFFFFF)");
        n = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    }
    if (const int r = start(s, p->key, *block)) return r;
    Api& api = s.api();
    if (reading) {
        std::int32_t v = 0;
        if (const int r = s.check("kq_m1_readval", api.kq_m1_readval(s.handle(), *block, &v))) return r;
        std::printf("block %u: value %d\n", *block, v);
        return kExitOk;
    }
    if (op == "write") return s.check("kq_m1_writeval", api.kq_m1_writeval(s.handle(), *block, n));
    if (op == "inc") return s.check("kq_m1_increment", api.kq_m1_increment(s.handle(), *block, n));
    return s.check("kq_m1_decrement", api.kq_m1_decrement(s.handle(), *block, n));
}

int trailer(Session& s, const Args& all) {
    auto p = parse_options(all, true);
    if (!p) return kExitUsage;
    const Args& a = p->args;
    if (a.size() != 5) return usage_error("m1-trailer takes SECTOR KEY_A ACCESS GP KEY_B");
    const auto sector = parse_number(a[0], 0, m1::kSectors - 1);
    if (!sector) return usage_error("SECTOR is 0..39");
    Key key_a, key_b;
    if (!parse_key_bytes(a[1], key_a.bytes) || !parse_key_bytes(a[4], key_b.bytes))
        return usage_error("KEY_A and KEY_B are 12 hex digits each");
    const auto access = parse_hex(a[2]);
    if (!access || access->size() != 3) return usage_error("ACCESS is three bytes of hex, e.g. FF0780");
    const auto gp = parse_hex(a[3]);
    if (!gp || gp->size() != 1) return usage_error("GP is one byte of hex, e.g. 69");
    const m1::AccessBytes bytes{(*access)[0], (*access)[1], (*access)[2]};
    if (!m1::access_consistent(bytes) && !p->force) {
        std::fprintf(stderr,
                     "qir: access bytes %s are not self-consistent: a card would lock sector %lld "
                     "for good. Nothing sent (--force sends them anyway).\n",
                     to_hex(bytes.data(), bytes.size()).c_str(), *sector);
        return kExitUsage;
    }
    const auto block = m1::trailer_block(static_cast<int>(*sector));
    if (const int r = start(s, p->key, block)) return r;
    return s.check("kq_m1_changeb3",
                   s.api().kq_m1_changeb3(s.handle(), static_cast<std::uint8_t>(*sector), key_a.bytes,
                                          bytes[0], bytes[1], bytes[2], (*gp)[0], key_b.bytes));
}

}  // namespace

void add_m1_commands(std::vector<Subcommand>& table) {
    // Block commands take --key A|B:KEY: activate and authenticate first.
    table.push_back({"m1-active", "[PARAM]", "activate the M1 card; print its answer", activate});
    table.push_back({"m1-type", "TYPE", "send the M1 card type byte", card_type});
    table.push_back({"m1-auth", "BLOCK A|B KEY", "activate, then authenticate to the block's sector", auth});
    table.push_back({"m1-read", "BLOCK [--key]", "read a block (--key A|B:KEY: activate, authenticate first)", read});
    table.push_back({"m1-write", "BLOCK HEX [--key]", "write 16 bytes to a block (no trailer)", write});
    table.push_back({"m1-value", "OP BLOCK [N] [--key]",
                     "value block: OP read, write N, inc N or dec N", value});
    table.push_back({"m1-trailer", "SECTOR KA ACC GP KB",
                     "write a sector trailer (ACC checked unless --force; --key)", trailer});
}

}  // namespace qir::tool

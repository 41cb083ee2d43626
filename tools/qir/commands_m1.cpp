// Subcommands for single steps on M1 cards: activation, keys, blocks,
// values, trailers.
//
// A card's authentication lasts while it stays in the field, but a new run
// of the tool may face a card that was not authenticated in this session:
// every block command therefore takes --key A|B:KEY to activate the card and
// authenticate to the block's sector first.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "cli.h"
#include "m1_image.h"

namespace qir::tool {

namespace {

using R = Reader;
using mfd::Key;

// --key A|B:KEY, --key -, --key-file FILE or QIR_KEY: the key a block
// command authenticates with first.
struct KeyOption {
    std::optional<std::uint8_t> type;
    Key key;
    bool from_stdin = false;  // --key -
    std::string file;         // --key-file
};

// Exactly six bytes of hex; a usage error naming `option` otherwise.
Key parse_key(const std::string& text, const std::string& option) {
    std::string error;
    auto bytes = parse_bytes(text, error);
    const bool ok = bytes && bytes->size() == m1::kKeySize;
    if (bytes) {
        if (ok) {
            Key k(bytes->data());
            wipe(*bytes);
            return k;
        }
        wipe(*bytes);
        error = std::to_string(2 * bytes->size()) + " digits";
    }
    throw CLI::ValidationError(option, "a key is 12 hex digits (" + error + ")");
}

// A|B:KEY into `k`; a usage error naming `source` otherwise.
void parse_typed_key(const std::string& text, const std::string& source, KeyOption& k) {
    const auto colon = text.find(':');
    const std::string letter = text.substr(0, colon);
    if (colon == std::string::npos || (letter != "A" && letter != "a" && letter != "B" && letter != "b"))
        throw CLI::ValidationError(source, "takes A:KEY or B:KEY, KEY being 12 hex digits");
    k.key = parse_key(text.substr(colon + 1), source);
    k.type = letter == "A" || letter == "a" ? mfd::kKeyA : mfd::kKeyB;
}

// The first line of `text` that is neither blank nor a # comment, trimmed.
std::string first_line(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const auto first = text.find_first_not_of(" \t\r", at);
        if (first < end && text[first] != '#') {
            const auto last = text.find_last_not_of(" \t\r", end - 1);
            return text.substr(first, last - first + 1);
        }
        at = end + 1;
    }
    return "";
}

// The key from where the options said; QIR_KEY when none did.
void resolve_key(KeyOption& k) {
    if (k.type) return;
    std::string text, source;
    if (k.from_stdin) {
        source = "--key - (standard input)";
        std::string line;
        if (!std::getline(std::cin, line) && !std::cin.eof()) io_failure("reading the key from standard input");
        text = first_line(line);
        util::wipe(line.data(), line.size());
    } else if (!k.file.empty()) {
        source = "--key-file " + k.file;
        Bytes bytes = read_file(k.file, 4096);
        std::string content(bytes.begin(), bytes.end());
        wipe(bytes);
        text = first_line(content);
        util::wipe(content.data(), content.size());
    } else if (const char* env = std::getenv("QIR_KEY"); env && *env) {
        source = "QIR_KEY";
        text = env;
    } else {
        return;
    }
    try {
        parse_typed_key(text, source, k);
    } catch (...) {
        util::wipe(text.data(), text.size());
        throw;
    }
    util::wipe(text.data(), text.size());
}

// A KEY positional, checked while the line is parsed.
CLI::Option* add_key(CLI::App* cmd, const std::string& name, Key& target, const std::string& help) {
    return cmd
        ->add_option_function<std::string>(
            name,
            [&target, name](const std::string& text) {
                note_secret(text);
                target = parse_key(text, name);
            },
            help)
        ->type_name("HEX");
}

void add_key_option(CLI::App* cmd, KeyOption& k, bool in_session) {
    CLI::Option* key = cmd->add_option_function<std::string>(
           "--key",
           [&k, in_session](const std::string& text) {
               if (text == "-") {
                   if (in_session)
                       throw CLI::ValidationError("--key", "- reads standard input, which holds the session's lines");
                   k.from_stdin = true;
                   return;
               }
               note_secret(text);
               parse_typed_key(text, "--key", k);
           },
           "activate the card and authenticate to the block's sector first. The key on the command line is "
           "visible to other users of this machine until it is parsed (the process list); - reads A|B:KEY "
           "from standard input, and --key-file and QIR_KEY keep it off the command line")
        ->type_name("A|B:KEY");
    cmd->add_option("--key-file", k.file, "take A|B:KEY from the first line of FILE that is no # comment")
        ->type_name("FILE")
        ->excludes(key);
}

// With a key: activates the card, checks that it has `block`, and
// authenticates to the block's sector.
void start(Context& c, KeyOption& k, std::uint8_t block) {
    resolve_key(k);
    if (!k.type) return;
    mfd::Card card(c);
    card.activate();
    const int blocks = mfd::blocks_of(card.sector_count());
    if (block >= blocks)
        usage_failure("block " + std::to_string(block) + " is beyond the " + mfd::size_name(card.sector_count()) +
                      " card in the field: its blocks are 0.." + std::to_string(blocks - 1));
    card.authenticate(block, *k.type, k.key, true);
}

// Runs a block command's call; a refusal when no key was given says how
// to authenticate.
template <class Call>
void block_call(const KeyOption& k, Call call) {
    try {
        call();
    } catch (const Failure& f) {
        if (k.type || f.code != QIR_READER_REFUSED) throw;
        throw Failure(f.exit,
                      std::string(f.what()) + ". Blocks need an authentication to their sector first: give --key "
                                              "A|B:KEY (or --key-file, QIR_KEY), or run m1-auth before it in a session",
                      f.code);
    }
}

struct BlockArgs {
    long long block = 0;
    KeyOption key;
    Bytes data;
    long long value = 0;
};

}  // namespace

void add_m1_commands(Registry& reg) {
    CLI::App* top = reg.top();

    auto param = std::make_shared<long long>(0);
    add_number(reg.command(top, "m1-active", "activate the M1 card; its answer (UID, ATQA, SAK)",
                           [param](Context& c) {
                               mfd::Card card(c);
                               const mfd::Activation& a = card.activate(static_cast<std::uint16_t>(*param));
                               c.out.line("answer: " + to_hex(a.answer) + " (" + std::to_string(a.answer.size()) +
                                          " bytes): UID " + to_hex(a.uid) + ", ATQA " + to_hex(a.atqa) + ", SAK " +
                                          to_hex(&a.sak, 1) + ", " + mfd::size_name(a.sector_count()) + " card");
                               c.out.result()["answer"] = to_hex(a.answer);
                               a.describe(c.out.result());
                           }),
               "PARAM", *param, 0, 0xFFFF, "activation parameter, 0..0xFFFF (default 0)");

    add_simple(reg, top,
               {"m1-type", "send the M1 card type byte", {{"TYPE", 0, 255, "the type byte, 0..255", {}}},
                "sending the M1 card type", "M1 card type {0} sent", "kq_m1_type",
                [](Api& a, std::int32_t h, const long long* v) {
                    return a.kq_m1_type(h, static_cast<std::uint8_t>(v[0]));
                }});

    struct Auth {
        long long block = 0;
        std::string letter;
        Key key;
    };
    auto auth = std::make_shared<Auth>();
    CLI::App* cmd = reg.command(top, "m1-auth", "activate the card, then authenticate to the block's sector", [auth](Context& c) {
        const std::uint8_t t = auth->letter == "A" || auth->letter == "a" ? mfd::kKeyA : mfd::kKeyB;
        const auto block = static_cast<std::uint8_t>(auth->block);
        KeyOption k{t, auth->key, false, {}};
        start(c, k, block);
        c.out.done("authenticated to sector " + std::to_string(m1::sector_of(block)) + " with key " + mfd::key_letter(t));
    });
    add_number(cmd, "BLOCK", auth->block, 0, 255, "a block of the sector, 0..255")->required();
    cmd->add_option("TYPE", auth->letter, "A or B")->required()->check(CLI::IsMember({"A", "B", "a", "b"}));
    add_key(cmd, "KEY", auth->key, "the key, 12 hex digits")->required();

    auto read = std::make_shared<BlockArgs>();
    cmd = reg.command(top, "m1-read", "read a block", [read](Context& c) {
        const auto block = static_cast<std::uint8_t>(read->block);
        start(c, read->key, block);
        const std::int32_t h = c.reader.handle();
        std::uint8_t data[QIR_MAX_DATA], n = 0;
        block_call(read->key, [&] {
            c.reader.call("reading block " + std::to_string(block), "kq_m1_read", {R::num(h), R::num(block)},
                          [&] { return c.reader.api().kq_m1_read(h, block, &n, data); },
                          [&] { return to_hex(data, n); });
        });
        c.out.line("block " + std::to_string(block) + ": " + to_hex(data, n));
        c.out.result()["block"] = block;
        c.out.result()["data"] = to_hex(data, n);
    });
    add_number(cmd, "BLOCK", read->block, 0, 255, "block, 0..255")->required();
    add_key_option(cmd, read->key, reg.in_session());

    auto write = std::make_shared<BlockArgs>();
    cmd = reg.command(top, "m1-write", "write 16 bytes to a data block (not a trailer: see m1-trailer)", [write](Context& c) {
        const auto block = static_cast<std::uint8_t>(write->block);
        if (m1::is_trailer_block(block))
            usage_failure("block " + std::to_string(block) + " is a sector trailer: write it with m1-trailer");
        start(c, write->key, block);
        const std::int32_t h = c.reader.handle();
        const Bytes& d = write->data;
        block_call(write->key, [&] {
            c.reader.call("writing block " + std::to_string(block), "kq_m1_write",
                          {R::num(h), R::num(block), R::num(16), R::hex(d.data(), d.size())},
                          [&] { return c.reader.api().kq_m1_write(h, block, m1::kBlockSize, d.data()); });
        });
        c.out.done("block " + std::to_string(block) + " written");
    });
    add_number(cmd, "BLOCK", write->block, 0, 255, "block, 0..255, not a trailer")->required();
    add_bytes(cmd, "DATA", write->data, 16, 16, "the 16 bytes")->required();
    add_key_option(cmd, write->key, reg.in_session());

    // m1-value read|write|inc|dec BLOCK [N]
    auto value = std::make_shared<BlockArgs>();
    auto op = std::make_shared<std::string>();
    auto given = std::make_shared<bool>(false);
    cmd = reg.command(top, "m1-value", "value block: read, write N, inc N or dec N", [value, op, given](Context& c) {
        const bool reading = *op == "read";
        if (reading == *given)
            usage_failure(reading ? "m1-value read takes BLOCK only" : "m1-value " + *op + " takes BLOCK N");
        if ((*op == "inc" || *op == "dec") && (value->value < 0 || value->value > 0xFFFFFF))
            usage_failure("N of inc and dec is 0..16777215 (0xFFFFFF): the operand travels in three bytes");
        const auto block = static_cast<std::uint8_t>(value->block);
        start(c, value->key, block);
        const std::int32_t h = c.reader.handle();
        Api& api = c.reader.api();
        const std::string b = std::to_string(block);
        const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(value->value));
        block_call(value->key, [&] {
            if (reading) {
                std::int32_t v = 0;
                c.reader.call("reading the value of block " + b, "kq_m1_readval", {R::num(h), R::num(block)},
                              [&] { return api.kq_m1_readval(h, block, &v); }, [&] { return std::to_string(v); });
                c.out.line("block " + b + ": value " + std::to_string(v));
                c.out.result()["block"] = block;
                c.out.result()["value"] = v;
            } else if (*op == "write") {
                c.reader.call("writing the value of block " + b, "kq_m1_writeval", {R::num(h), R::num(block), R::num(n)},
                              [&] { return api.kq_m1_writeval(h, block, n); });
                c.out.done("block " + b + ": value " + std::to_string(n) + " written");
            } else if (*op == "inc") {
                c.reader.call("incrementing block " + b, "kq_m1_increment", {R::num(h), R::num(block), R::num(n)},
                              [&] { return api.kq_m1_increment(h, block, n); });
                c.out.done("block " + b + ": incremented by " + std::to_string(n));
            } else {
                c.reader.call("decrementing block " + b, "kq_m1_decrement", {R::num(h), R::num(block), R::num(n)},
                              [&] { return api.kq_m1_decrement(h, block, n); });
                c.out.done("block " + b + ": decremented by " + std::to_string(n));
            }
        });
    });
    cmd->add_option("OP", *op, "read, write, inc or dec")->required()->check(CLI::IsMember({"read", "write", "inc", "dec"}));
    add_number(cmd, "BLOCK", value->block, 0, 255, "block, 0..255")->required();
    // A value is any 32-bit number, negative or not.
    add_number(cmd, "N", value->value, INT32_MIN, UINT32_MAX, "the value (write) or operand (inc, dec)")
        ->each([given](const std::string&) { *given = true; });
    add_key_option(cmd, value->key, reg.in_session());

    struct Trailer {
        long long sector = 0;
        Key key_a, key_b;
        Bytes access, gp;
        bool force = false;
        KeyOption key;
    };
    auto trailer = std::make_shared<Trailer>();
    cmd = reg.command(top, "m1-trailer", "write a sector trailer (access bytes checked unless --force)", [trailer](Context& c) {
        const Key& key_a = trailer->key_a;
        const Key& key_b = trailer->key_b;
        const m1::AccessBytes a{trailer->access[0], trailer->access[1], trailer->access[2]};
        const int sector = static_cast<int>(trailer->sector);
        if (const std::string frozen = mfd::frozen_blocks(sector, a); !frozen.empty() && !trailer->force)
            usage_failure(frozen + ". Nothing sent (--force sends them anyway)");
        start(c, trailer->key, m1::trailer_block(sector));
        const std::int32_t h = c.reader.handle();
        const auto s = static_cast<std::uint8_t>(sector);
        c.reader.call("writing the trailer of sector " + std::to_string(sector), "kq_m1_changeb3",
                      {R::num(h), R::num(s), R::secret(6), R::num(a[0]), R::num(a[1]), R::num(a[2]),
                       R::num(trailer->gp[0]), R::secret(6)},
                      [&] {
                          return c.reader.api().kq_m1_changeb3(h, s, key_a.bytes.data(), a[0], a[1], a[2],
                                                               trailer->gp[0], key_b.bytes.data());
                      });
        c.out.done("trailer of sector " + std::to_string(sector) + " written");
    });
    add_number(cmd, "SECTOR", trailer->sector, 0, m1::kSectors - 1, "sector, 0..39")->required();
    add_key(cmd, "KEY_A", trailer->key_a, "new key A, 12 hex digits")->required();
    add_bytes(cmd, "ACCESS", trailer->access, 3, 3, "the three access bytes, e.g. FF0780")->required();
    add_bytes(cmd, "GP", trailer->gp, 1, 1, "the general-purpose byte, e.g. 69")->required();
    add_key(cmd, "KEY_B", trailer->key_b, "new key B, 12 hex digits")->required();
    cmd->add_flag("--force", trailer->force, "send access bytes that leave blocks of the sector unwritable for good");
    add_key_option(cmd, trailer->key, reg.in_session());
}

}  // namespace qir::tool

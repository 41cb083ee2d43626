// Subcommands for the card slots: power, APDU, memory cards, identity card.
//
// Each run of the tool is one session with the reader, so the steps a card
// needs first (power, card type, password) are options of the subcommand
// that needs them.
#include <algorithm>
#include <cstring>

#include "cli.h"
#include "util/wipe.h"

namespace qir::tool {

namespace {

// Options of the form "--name VALUE" ahead of the positional arguments.
struct Options {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> flags;
    Args positional;

    const std::string* value(const std::string& name) const {
        for (const auto& [n, v] : values)
            if (n == name) return &v;
        return nullptr;
    }
    bool flag(const std::string& name) const {
        for (const auto& f : flags)
            if (f == name) return true;
        return false;
    }
};

// Splits `args` by the options a subcommand knows; nullopt (after a
// message) for an unknown option or a missing value.
std::optional<Options> parse_options(const Args& args, const std::vector<std::string>& with_value,
                                     const std::vector<std::string>& flags) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            o.positional.push_back(a);
            continue;
        }
        if (std::find(with_value.begin(), with_value.end(), a) != with_value.end()) {
            if (i + 1 >= args.size()) {
                usage_error(a + " needs a value");
                return std::nullopt;
            }
            o.values.emplace_back(a, args[++i]);
        } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
            o.flags.push_back(a);
        } else {
            usage_error("unknown option " + a);
            return std::nullopt;
        }
    }
    return o;
}

// The activation parameter the tool sends unless told otherwise: wake every
// card in the field, halted ones too.
constexpr std::uint16_t kWakeAll = 0x52;

void print_data(const char* label, const std::uint8_t* data, std::size_t n) {
    std::printf("%s: %s\nlength: %zu\n", label, to_hex(data, n).c_str(), n);
}

int poweron(Session& s, const Args& args) {
    if (args.empty() || args.size() > 2) return usage_error("poweron takes SLOT [PARAM]");
    const auto slot = parse_byte(args[0]);
    const auto param = args.size() > 1 ? parse_number(args[1], 0, 0xFFFF) : std::optional<long long>(0);
    if (!slot || !param) return usage_error("poweron takes a slot 0..255 and a parameter 0..0xFFFF");
    if (!s.open()) return kExitFailed;
    std::uint8_t answer[QIR_MAX_DATA];
    std::uint8_t n = 0;
    const int r = s.check("kq_ic_poweron", s.api().kq_ic_poweron(s.handle(), static_cast<std::uint16_t>(*param), *slot, &n, answer));
    if (r == kExitOk) print_data("atr", answer, n);
    return r;
}

int poweroff(Session& s, const Args& args) {
    const auto slot = args.size() == 1 ? parse_byte(args[0]) : std::nullopt;
    if (!slot) return usage_error("poweroff takes SLOT (0..255)");
    if (!s.open()) return kExitFailed;
    return s.check("kq_ic_poweroff", s.api().kq_ic_poweroff(s.handle(), *slot));
}

int rf_active(Session& s, const Args& args) {
    const auto param = optional_param(args, kWakeAll);
    if (!param) return usage_error("rf-active takes [PARAM] (0..0xFFFF, default 0x52)");
    if (!s.open()) return kExitFailed;
    std::uint8_t answer[QIR_MAX_DATA];
    std::uint8_t n = 0;
    const int r = s.check("kq_rf_active", s.api().kq_rf_active(s.handle(), *param, &n, answer));
    if (r == kExitOk) print_data("answer", answer, n);
    return r;
}

int rf_halt(Session& s, const Args& args) {
    const auto param = optional_param(args, 0);
    if (!param) return usage_error("rf-halt takes [PARAM] (0..0xFFFF, default 0)");
    if (!s.open()) return kExitFailed;
    return s.check("kq_rf_halt", s.api().kq_rf_halt(s.handle(), *param));
}

int apdu(Session& s, const Args& args) {
    const auto o = parse_options(args, {"--slot"}, {"--poweron", "--rf"});
    if (!o) return kExitUsage;
    // Without --slot: the card in the field after --rf, else slot 0.
    const std::uint8_t fallback = o->flag("--rf") ? 0xFF : 0;
    const auto slot = o->value("--slot") ? parse_byte(*o->value("--slot")) : std::optional<std::uint8_t>(fallback);
    if (!slot) return usage_error("--slot takes 0..255");
    if (o->positional.empty()) return usage_error("apdu takes at least one APDU as HEX");
    std::vector<std::vector<std::uint8_t>> commands;
    for (const std::string& text : o->positional) {
        auto bytes = parse_hex(text);
        if (!bytes) return usage_error("not hex: " + text);
        if (bytes->size() > 261) return usage_error("an APDU has at most 261 bytes");
        commands.push_back(std::move(*bytes));
    }
    if (!s.open()) return kExitFailed;
    Api& api = s.api();
    std::uint8_t answer[QIR_MAX_DATA];
    std::uint8_t n = 0;
    if (o->flag("--poweron")) {
        const int r = s.check("kq_ic_poweron", api.kq_ic_poweron(s.handle(), 0, *slot, &n, answer));
        if (r != kExitOk) return r;
        print_data("atr", answer, n);
    }
    if (o->flag("--rf")) {
        const int r = s.check("kq_rf_active", api.kq_rf_active(s.handle(), kWakeAll, &n, answer));
        if (r != kExitOk) return r;
        print_data("answer", answer, n);
    }
    for (const auto& c : commands) {
        std::uint8_t reply[QIR_MAX_DATA];
        std::int32_t length = 0;
        const int r = s.check("kq_apdu", api.kq_apdu(s.handle(), *slot, static_cast<std::int32_t>(c.size()),
                                                      c.data(), &length, reply));
        if (r != kExitOk) return r;
        print_data("reply", reply, static_cast<std::size_t>(length));
    }
    return kExitOk;
}

// The steps a memory card needs before a read or a write: the card type,
// then the password, each when given.
int prepare_memory_card(Session& s, const Options& o, std::uint8_t slot) {
    if (const std::string* t = o.value("--type")) {
        const auto type = parse_byte(*t);
        if (!type) return usage_error("--type takes 0..255");
        const int r = s.check("kq_ic_type", s.api().kq_ic_type(s.handle(), slot, *type));
        if (r != kExitOk) return r;
    }
    if (const std::string* p = o.value("--pass")) {
        auto password = parse_hex(*p);
        if (!password || password->size() > 255) {
            if (password) util::wipe(password->data(), password->size());
            return usage_error("--pass takes the password as HEX");
        }
        const int r = s.check("kq_ic_authentication_pass",
                              s.api().kq_ic_authentication_pass(s.handle(), slot, static_cast<std::uint8_t>(password->size()),
                                                                password->data()));
        util::wipe(password->data(), password->size());
        if (r != kExitOk) return r;
    }
    return kExitOk;
}

int ic_type(Session& s, const Args& args) {
    const auto slot = args.size() == 2 ? parse_byte(args[0]) : std::nullopt;
    const auto type = args.size() == 2 ? parse_byte(args[1]) : std::nullopt;
    if (!slot || !type) return usage_error("ic-type takes SLOT TYPE");
    if (!s.open()) return kExitFailed;
    return s.check("kq_ic_type", s.api().kq_ic_type(s.handle(), *slot, *type));
}

int ic_pass(Session& s, const Args& args) {
    const auto o = parse_options(args, {"--type"}, {});
    if (!o) return kExitUsage;
    if (o->positional.size() != 2) return usage_error("ic-pass takes [--type T] SLOT HEX");
    const auto slot = parse_byte(o->positional[0]);
    if (!slot) return usage_error("ic-pass takes a slot 0..255");
    Options steps = *o;
    steps.values.emplace_back("--pass", o->positional[1]);
    if (!s.open()) return kExitFailed;
    const int r = prepare_memory_card(s, steps, *slot);
    if (r == kExitOk) std::printf("password accepted\n");
    return r;
}

// The arguments of ic-read and ic-write: "[--type T] [--pass HEX] SLOT
// ADDRESS LAST"; nullopt after a usage message.
struct MemoryAccess {
    Options options;
    std::uint8_t slot;
    std::uint16_t address;
    std::string last;
};

std::optional<MemoryAccess> parse_memory_access(const Args& args, const std::string& usage) {
    auto o = parse_options(args, {"--type", "--pass"}, {});
    if (!o) return std::nullopt;
    const auto slot = o->positional.size() == 3 ? parse_byte(o->positional[0]) : std::nullopt;
    const auto address = o->positional.size() == 3 ? parse_number(o->positional[1], 0, 0xFFFF) : std::nullopt;
    if (!slot || !address) {
        usage_error(usage);
        return std::nullopt;
    }
    std::string last = o->positional[2];
    return MemoryAccess{std::move(*o), *slot, static_cast<std::uint16_t>(*address), std::move(last)};
}

// Opens the session and prepares the card; an exit status.
int begin_memory_access(Session& s, const MemoryAccess& a) {
    if (!s.open()) return kExitFailed;
    return prepare_memory_card(s, a.options, a.slot);
}

int ic_read(Session& s, const Args& args) {
    const auto a = parse_memory_access(args, "ic-read takes [--type T] [--pass HEX] SLOT(0..255) ADDRESS(0..0xFFFF) LENGTH");
    if (!a) return kExitUsage;
    const auto length = parse_number(a->last, 0, QIR_MAX_DATA);
    if (!length) return usage_error("ic-read takes a length 0..1080");
    if (const int r = begin_memory_access(s, *a); r != kExitOk) return r;
    std::uint8_t data[QIR_MAX_DATA];
    const int r = s.check("kq_ic_read", s.api().kq_ic_read(s.handle(), a->slot, a->address,
                                                            static_cast<std::uint32_t>(*length), data));
    if (r == kExitOk) print_data("data", data, static_cast<std::size_t>(*length));
    return r;
}

int ic_write(Session& s, const Args& args) {
    const auto a = parse_memory_access(args, "ic-write takes [--type T] [--pass HEX] SLOT(0..255) ADDRESS(0..0xFFFF) HEX");
    if (!a) return kExitUsage;
    const auto data = parse_hex(a->last);
    if (!data) return usage_error("ic-write takes the data as HEX");
    if (const int r = begin_memory_access(s, *a); r != kExitOk) return r;
    const int r = s.check("kq_ic_write", s.api().kq_ic_write(s.handle(), a->slot, a->address,
                                                              static_cast<std::uint32_t>(data->size()), data->data()));
    if (r == kExitOk) std::printf("wrote %zu bytes\n", data->size());
    return r;
}

// The library hands back the count modulo 256 only. Two reads into buffers
// filled differently agree exactly on the data bytes, which tells the whole
// count.
int id_card(Session& s, const Args& args) {
    if (!args.empty()) return usage_error("id-card takes no arguments");
    if (!s.open()) return kExitFailed;
    std::uint8_t a[QIR_MAX_DATA], b[QIR_MAX_DATA];
    std::uint8_t count = 0, again = 0;
    std::memset(a, 0x00, sizeof a);
    std::memset(b, 0xFF, sizeof b);
    int r = s.check("kq_id_card", s.api().kq_id_card(s.handle(), a, &count));
    if (r == kExitOk) r = s.check("kq_id_card", s.api().kq_id_card(s.handle(), b, &again));
    if (r != kExitOk) return r;
    std::size_t n = sizeof a;
    while (n > 0 && a[n - 1] != b[n - 1]) --n;
    if (count != again || n % 256 != count) {
        std::fprintf(stderr, "qir: id-card: the two reads disagree; the card moved?\n");
        return kExitFailed;
    }
    std::printf("data: %s\nlength byte: %u\ndata bytes: %zu\n", to_hex(a, n).c_str(), count, n);
    return kExitOk;
}

}  // namespace

void add_card_commands(std::vector<Subcommand>& table) {
    table.push_back({"poweron", "SLOT [PARAM]", "power on the card in a contact slot; its ATR", poweron});
    table.push_back({"poweroff", "SLOT", "power off the card in a contact slot", poweroff});
    table.push_back({"rf-active", "[PARAM]", "activate the card in the contactless field", rf_active});
    table.push_back({"rf-halt", "[PARAM]", "halt the card in the contactless field", rf_halt});
    table.push_back({"apdu", "[--slot N] [--poweron|--rf] HEX...",
                     "send APDUs in order (slot 255, the default after --rf: the card in the field)", apdu});
    table.push_back({"ic-type", "SLOT TYPE", "tell the reader a memory card's type code", ic_type});
    table.push_back({"ic-pass", "[--type T] SLOT HEX", "present a memory card's password", ic_pass});
    table.push_back({"ic-read", "[--type T] [--pass HEX] SLOT ADDR LEN", "read a memory card", ic_read});
    table.push_back({"ic-write", "[--type T] [--pass HEX] SLOT ADDR HEX", "write a memory card", ic_write});
    table.push_back({"id-card", "", "read the identity card: hex and its length", id_card});
}

}  // namespace qir::tool

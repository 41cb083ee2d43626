// Subcommands for the card slots: power, APDU, memory cards, identity card.
//
// The steps a card needs first (power, card type, password) are options of
// the subcommand that needs them, so that one run does the whole job; in a
// session (qir shell) they may also be separate lines.
#include <cstring>

#include "cli.h"
#include "util/wipe.h"

namespace qir::tool {

namespace {

using R = Reader;

// Contact slots the reader has; kq_apdu also takes 255, the card in the field.
constexpr long long kLastSlot = 31;
constexpr long long kFieldSlot = 255;
// The activation parameter the tool sends unless told otherwise: wake every
// card in the field, halted ones too.
constexpr long long kWakeAll = 0x52;
constexpr long long kLastMemoryType = 9;
constexpr std::size_t kMaxPassword = 6;
constexpr std::size_t kMaxApdu = 261;

void show_data(Output& out, const char* label, const std::uint8_t* data, std::size_t n) {
    out.line(std::string(label) + ": " + to_hex(data, n) + "\nlength: " + std::to_string(n));
    out.result()[label] = to_hex(data, n);
    out.result()[std::string(label) + "_length"] = n;
}


void power_on(Context& c, std::uint8_t slot, std::uint16_t param) {
    const std::int32_t h = c.reader.handle();
    std::uint8_t answer[QIR_MAX_DATA], n = 0;
    c.reader.call("powering on the card in slot " + std::to_string(slot), "kq_ic_poweron",
                  {R::num(h), R::num(param), R::num(slot)},
                  [&] { return c.reader.api().kq_ic_poweron(h, param, slot, &n, answer); },
                  [&] { return to_hex(answer, n); });
    show_data(c.out, "atr", answer, n);
}

void rf_active(Context& c, std::uint16_t param) {
    const std::int32_t h = c.reader.handle();
    std::uint8_t answer[QIR_MAX_DATA], n = 0;
    c.reader.call("activating the card in the field", "kq_rf_active", {R::num(h), R::num(param)},
                  [&] { return c.reader.api().kq_rf_active(h, param, &n, answer); },
                  [&] { return to_hex(answer, n); });
    show_data(c.out, "answer", answer, n);
}

// The memory-card options shared by ic-pass, ic-read and ic-write.
struct MemoryCard {
    long long slot = 0, address = 0, length = 0;
    long long type = 0;
    CLI::Option* type_given = nullptr;
    Bytes password;
    bool have_password = false;
    Bytes data;
    ~MemoryCard() { wipe(password); }
};

void add_memory_options(CLI::App* cmd, MemoryCard& m) {
    m.type_given = add_number(cmd, "--type", m.type, 0, kLastMemoryType, "tell the reader the card's type code first, 0..9");
    add_bytes(cmd, "--pass", m.password, 0, kMaxPassword, "present this password first (0..6 bytes)")
        ->each([&m](const std::string&) { m.have_password = true; });
}

// The steps a memory card needs before a read or a write: the card type,
// then the password, each when given.
void prepare_memory_card(Context& c, MemoryCard& m) {
    const std::int32_t h = c.reader.handle();
    const std::uint8_t slot = u8(m.slot);
    if (m.type_given && m.type_given->count() > 0) {
        const std::uint8_t type = u8(m.type);
        c.reader.call("telling the reader the card type " + std::to_string(type), "kq_ic_type",
                      {R::num(h), R::num(slot), R::num(type)},
                      [&] { return c.reader.api().kq_ic_type(h, slot, type); });
    }
    if (m.have_password) {
        const auto n = static_cast<std::uint8_t>(m.password.size());
        c.reader.call("presenting the password", "kq_ic_authentication_pass",
                      {R::num(h), R::num(slot), R::num(n), R::secret(n)},
                      [&] { return c.reader.api().kq_ic_authentication_pass(h, slot, n, m.password.data()); });
        wipe(m.password);
    }
}

// ic-read and ic-write: [--type T] [--pass HEX] SLOT ADDRESS, then the
// argument the returned function adds; `body` runs once the card is ready.
template <class Body>
auto add_memory_access(Registry& reg, const char* name, const char* help, Body body) {
    auto m = std::make_shared<MemoryCard>();
    CLI::App* cmd = reg.command(reg.top(), name, help, [m, body](Context& c) {
        prepare_memory_card(c, *m);
        body(c, *m, c.reader.handle());
    });
    add_memory_options(cmd, *m);
    add_number(cmd, "SLOT", m->slot, 0, kLastSlot, "contact slot, 0..31")->required();
    add_number(cmd, "ADDRESS", m->address, 0, 0xFFFF, "first address, 0..0xFFFF")->required();
    return [cmd, m](auto add_last) { add_last(cmd, *m); };
}

}  // namespace

void add_card_commands(Registry& reg) {
    CLI::App* top = reg.top();

    struct Power {
        long long slot = 0, param = 0;
    };
    auto on = std::make_shared<Power>();
    CLI::App* cmd = reg.command(top, "poweron", "power on the card in a contact slot; its ATR", [on](Context& c) {
        power_on(c, u8(on->slot), static_cast<std::uint16_t>(on->param));
    });
    add_number(cmd, "SLOT", on->slot, 0, kLastSlot, "contact slot, 0..31")->required();
    add_number(cmd, "PARAM", on->param, 0, 0xFFFF, "power-on parameter, 0..0xFFFF (default 0)");

    auto active = std::make_shared<long long>(kWakeAll);
    add_number(reg.command(top, "rf-active", "activate the card in the contactless field",
                           [active](Context& c) { rf_active(c, static_cast<std::uint16_t>(*active)); }),
               "PARAM", *active, 0, 0xFFFF, "activation parameter, 0..0xFFFF (default 0x52: wake all)");

    add_simple(reg, top,
               {"poweroff", "power off the card in a contact slot", {{"SLOT", 0, kLastSlot, "contact slot, 0..31", {}}},
                "powering off the card in slot {0}", "card in slot {0} powered off", "kq_ic_poweroff",
                [](Api& a, std::int32_t h, const long long* v) { return a.kq_ic_poweroff(h, u8(v[0])); }});
    add_simple(reg, top,
               {"rf-halt", "halt the card in the contactless field",
                {{"PARAM", 0, 0xFFFF, "halt parameter, 0..0xFFFF (default 0)", 0}}, "halting the card in the field",
                "card in the field halted", "kq_rf_halt",
                [](Api& a, std::int32_t h, const long long* v) {
                    return a.kq_rf_halt(h, static_cast<std::uint16_t>(v[0]));
                }});
    add_simple(reg, top,
               {"ic-type", "tell the reader a memory card's type code",
                {{"SLOT", 0, kLastSlot, "contact slot, 0..31", {}}, {"TYPE", 0, kLastMemoryType, "type code, 0..9", {}}},
                "telling the reader the card type {1}", "card type {1} set for slot {0}", "kq_ic_type",
                [](Api& a, std::int32_t h, const long long* v) { return a.kq_ic_type(h, u8(v[0]), u8(v[1])); }});

    struct Apdu {
        long long slot = 0;
        bool slot_given = false;
        bool poweron = false, rf = false;
        std::vector<std::string> commands;
    };
    auto apdu = std::make_shared<Apdu>();
    cmd = reg.command(top, "apdu", "send APDUs in order; the replies", [apdu](Context& c) {
        std::vector<Bytes> commands;
        for (std::size_t i = 0; i < apdu->commands.size(); ++i) {
            std::string error;
            auto bytes = parse_bytes(apdu->commands[i], error);
            if (!bytes) usage_failure("APDU " + std::to_string(i + 1) + ": " + error);
            if (bytes->size() > kMaxApdu) usage_failure("APDU " + std::to_string(i + 1) + ": at most 261 bytes");
            commands.push_back(std::move(*bytes));
        }
        // Without --slot: the card in the field after --rf, else slot 0.
        const std::uint8_t slot = apdu->slot_given ? u8(apdu->slot) : apdu->rf ? u8(kFieldSlot) : 0;
        if (apdu->slot_given && apdu->slot > kLastSlot && apdu->slot != kFieldSlot)
            usage_failure("--slot takes a contact slot 0..31 or 255, the card in the field");
        if (apdu->poweron) power_on(c, slot, 0);
        if (apdu->rf) rf_active(c, static_cast<std::uint16_t>(kWakeAll));
        const std::int32_t h = c.reader.handle();
        Json replies = Json::array();
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const Bytes& a = commands[i];
            std::uint8_t reply[QIR_MAX_DATA];
            std::int32_t length = 0;
            const std::int32_t r = c.reader.attempt(
                "kq_apdu",
                {R::num(h), R::num(slot), R::num(static_cast<long long>(a.size())), R::hex(a.data(), a.size())},
                [&] {
                    return c.reader.api().kq_apdu(h, slot, static_cast<std::int32_t>(a.size()), a.data(), &length,
                                                  reply);
                },
                [&] { return to_hex(reply, static_cast<std::size_t>(length)); });
            if (r != QIR_OK) {
                // The first APDU refused: most often the card is not powered.
                std::string hint;
                if (r == QIR_READER_REFUSED && i == 0 && slot == kFieldSlot && !apdu->rf)
                    hint = ". Is the card in the field activated? --rf activates it first";
                else if (r == QIR_READER_REFUSED && i == 0 && slot != kFieldSlot && !apdu->poweron)
                    hint = ". Is the card powered? --poweron powers it first (or poweron " + std::to_string(slot) +
                           " before it in a session)";
                throw Failure(exit_status_of(r),
                              "sending APDU " + std::to_string(i + 1) + ": " + result_text(r) + " (" +
                                  std::to_string(r) + ")" + hint,
                              r);
            }
            const auto n = static_cast<std::size_t>(length);
            c.out.line("reply: " + to_hex(reply, n) + "\nlength: " + std::to_string(n));
            replies.push_back(to_hex(reply, n));
        }
        c.out.result()["replies"] = std::move(replies);
    });
    add_number(cmd, "--slot", apdu->slot, 0, kFieldSlot, "slot 0..31, or 255: the card in the field (default 0, 255 after --rf)")
        ->each([apdu](const std::string&) { apdu->slot_given = true; });
    cmd->add_flag("--poweron", apdu->poweron, "power the card on first");
    cmd->add_flag("--rf", apdu->rf, "activate the card in the field first");
    cmd->add_option("APDU", apdu->commands, "the command APDUs, each as hex")->required()->type_name("HEX");

    auto pass = std::make_shared<MemoryCard>();
    cmd = reg.command(top, "ic-pass", "present a memory card's password", [pass](Context& c) {
        pass->have_password = true;
        prepare_memory_card(c, *pass);
        c.out.done("password accepted");
    });
    pass->type_given = add_number(cmd, "--type", pass->type, 0, kLastMemoryType, "tell the reader the card's type code first, 0..9");
    add_number(cmd, "SLOT", pass->slot, 0, kLastSlot, "contact slot, 0..31")->required();
    add_bytes(cmd, "PASSWORD", pass->password, 0, kMaxPassword, "the password, 0..6 bytes")->required();

    add_memory_access(reg, "ic-read", "read a memory card", [](Context& c, MemoryCard& m, std::int32_t h) {
        const std::uint8_t slot = u8(m.slot);
        const auto address = static_cast<std::uint16_t>(m.address);
        const auto length = static_cast<std::uint32_t>(m.length);
        std::uint8_t data[QIR_MAX_DATA];
        c.reader.call("reading " + std::to_string(length) + " bytes at " + std::to_string(address), "kq_ic_read",
                      {R::num(h), R::num(slot), R::num(address), R::num(length)},
                      [&] { return c.reader.api().kq_ic_read(h, slot, address, length, data); },
                      [&] { return to_hex(data, length); });
        show_data(c.out, "data", data, length);
    })([](CLI::App* command, MemoryCard& m) {
        add_number(command, "LENGTH", m.length, 0, QIR_MAX_DATA, "bytes to read, 0..1080")->required();
    });
    add_memory_access(reg, "ic-write", "write a memory card", [](Context& c, MemoryCard& m, std::int32_t h) {
        const std::uint8_t slot = u8(m.slot);
        const auto address = static_cast<std::uint16_t>(m.address);
        const Bytes& d = m.data;
        c.reader.call("writing " + std::to_string(d.size()) + " bytes at " + std::to_string(address), "kq_ic_write",
                      {R::num(h), R::num(slot), R::num(address), R::hex(d.data(), d.size())}, [&] {
                          return c.reader.api().kq_ic_write(h, slot, address, static_cast<std::uint32_t>(d.size()),
                                                            d.data());
                      });
        c.out.done(std::to_string(d.size()) + " bytes written at " + std::to_string(address));
    })([](CLI::App* command, MemoryCard& m) { add_bytes(command, "DATA", m.data, 0, 65529, "the bytes to write")->required(); });

    // The library hands back the count modulo 256 only. Two reads into
    // buffers filled differently agree exactly on the data bytes, which
    // tells the whole count.
    reg.command(top, "id-card", "read the identity card: its data and length", [](Context& c) {
        const std::int32_t h = c.reader.handle();
        std::uint8_t a[QIR_MAX_DATA], b[QIR_MAX_DATA];
        std::uint8_t count = 0, again = 0;
        std::memset(a, 0x00, sizeof a);
        std::memset(b, 0xFF, sizeof b);
        c.reader.call("reading the identity card", "kq_id_card", {R::num(h)},
                      [&] { return c.reader.api().kq_id_card(h, a, &count); });
        c.reader.call("reading the identity card again", "kq_id_card", {R::num(h)},
                      [&] { return c.reader.api().kq_id_card(h, b, &again); });
        std::size_t n = sizeof a;
        while (n > 0 && a[n - 1] != b[n - 1]) --n;
        if (count != again || n % 256 != count)
            throw Failure(kExitRefused, "reading the identity card: the two reads disagree; the card moved?");
        c.out.line("data: " + to_hex(a, n) + "\nlength byte: " + std::to_string(count) +
                   "\ndata bytes: " + std::to_string(n));
        c.out.result()["data"] = to_hex(a, n);
        c.out.result()["length_byte"] = count;
        c.out.result()["data_bytes"] = n;
    });
}

}  // namespace qir::tool

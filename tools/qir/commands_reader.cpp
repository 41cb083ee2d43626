// Subcommands that address the reader itself, and the two utilities.
#include <cstring>

#include "cli.h"

namespace qir::tool {

namespace {

using R = Reader;

void version(Context& c) {
    Reader& r = c.reader;
    const std::int32_t h = r.handle();
    std::uint8_t data[QIR_MAX_DATA];
    std::memset(data, 0, sizeof data);  // no count comes back: the data end at the first 0
    std::size_t n = 0;
    r.call("reading the reader's version", "kq_getver", {R::num(h)},
           [&] { return r.api().kq_getver(h, data); },
           [&] {
               while (n < sizeof data && data[n] != 0) ++n;
               return to_hex(data, n);
           });
    n = 0;
    while (n < sizeof data && data[n] != 0) ++n;
    c.out.line("version: " + to_hex(data, n) + "\ntext:    " + to_text(data, n));
    c.out.result()["version"] = to_hex(data, n);
    c.out.result()["text"] = to_text(data, n);
}

std::string hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFFu);
    return text;
}

// Every attached reader as the library lists it, and whether it answers
// (kq_init on its port, then kq_exit). The session's own reader is opened
// again by its next command.
void list(Context& c) {
    Api& api = c.reader.api();
    std::vector<qir_reader_info> readers(8);
    std::int32_t n = 0;
    for (;;) {
        c.reader.call("listing the readers", "qir_list_readers", {R::num(static_cast<long long>(readers.size()))},
                      [&] {
                          n = api.qir_list_readers(readers.data(), static_cast<std::int32_t>(readers.size()));
                          return n < 0 ? n : QIR_OK;
                      },
                      [&] { return std::to_string(n) + " readers"; });
        if (static_cast<std::size_t>(n) <= readers.size()) break;
        readers.resize(static_cast<std::size_t>(n));
    }
    readers.resize(static_cast<std::size_t>(n));
    c.reader.forget();
    Json list = Json::array();
    for (const qir_reader_info& info : readers) {
        Json entry = {{"port", info.port},
                      {"vendor_id", info.vendor_id},
                      {"product_id", info.product_id},
                      {"path", info.path},
                      {"node", info.node},
                      {"serial", info.serial}};
        std::string state;
        if (info.port == 0) {
            state = "no port left for it";
            entry["answers"] = false;
        } else if (info.flags & QIR_READER_IN_USE) {
            // Another program owns it: trying it would only be refused.
            state = "in use by another program";
            if (info.owner_pid > 0) state += " (pid " + std::to_string(info.owner_pid) + ")";
            entry["answers"] = false;
            entry["in_use"] = true;
            if (info.owner_pid > 0) entry["owner_pid"] = info.owner_pid;
        } else {
            std::int32_t h = 0;
            c.reader.attempt("kq_init", {R::num(info.port)}, [&] {
                h = api.kq_init(info.port);
                return h < 0 ? h : QIR_OK;
            });
            entry["answers"] = h >= 0;
            if (h >= 0) {
                api.kq_exit(h);
                state = "answering";
            } else {
                entry["error"] = {{"code", h}, {"name", result_name(h)}, {"text", result_text(h)}};
                state = std::string("not answering: ") + result_text(h) + " (" + std::to_string(h) + ")";
                if (h == QIR_E_WRITE)
                    state += "; this user may not open " + std::string(*info.node ? info.node : "it") +
                             ": install the udev rule 70-qir.rules and plug the reader in again";
            }
        }
        c.out.line((info.port ? "port " + std::to_string(info.port) : std::string("no port")) + ": " +
                   hex4(info.vendor_id) + ":" + hex4(info.product_id) + " " + state +
                   "\n  path:   " + info.path + "\n  node:   " + (*info.node ? info.node : "-") +
                   "\n  serial: " + (*info.serial ? info.serial : "-"));
        list.push_back(std::move(entry));
    }
    c.out.result()["readers"] = std::move(list);
    if (readers.empty())
        throw Failure(kExitNoReader, "no reader found: is it plugged in? (lsusb shows it); --simulate uses the "
                                     "simulated reader");
}

std::uint32_t u32(long long v) { return static_cast<std::uint32_t>(v); }

// The commands that send numbers and get nothing back.
const NumberArg kByte[] = {{"A", 0, 255, "first parameter, 0..255", {}},
                           {"B", 0, 255, "second parameter, 0..255", {}},
                           {"C", 0, 255, "third parameter, 0..255", {}}};
const SimpleCommand kSimpleCommands[] = {
    {"baud", "send a baud-rate code; the reader judges it", {{"CODE", 0, 255, "the code, 0..255", {}}},
     "sending baud-rate code {0}", "baud-rate code {0} sent", "kq_baud",
     [](Api& a, std::int32_t h, const long long* v) { return a.kq_baud(h, u8(v[0])); }},
    {"reset", "reset the reader", {}, "resetting the reader", "reader reset", "kq_reset",
     [](Api& a, std::int32_t h, const long long*) { return a.kq_reset(h); }},
    {"autofind", "automatic card search on", {}, "switching the card search on", "automatic card search on",
     "kq_autofind", [](Api& a, std::int32_t h, const long long*) { return a.kq_autofind(h); }},
    {"unautofind", "automatic card search off", {}, "switching the card search off", "automatic card search off",
     "kq_unautofind", [](Api& a, std::int32_t h, const long long*) { return a.kq_unautofind(h); }},
    {"beep", "sound the beeper", {kByte[0], kByte[1], kByte[2]}, "sounding the beeper", "beeped", "kq_beep",
     [](Api& a, std::int32_t h, const long long* v) { return a.kq_beep(h, u8(v[0]), u8(v[1]), u8(v[2])); }},
    {"beep-err", "sound the error beep (only the low 4 bits of C are sent)", {kByte[0], kByte[1], kByte[2]},
     "sounding the error beep", "error beep sounded", "kq_beep_err",
     [](Api& a, std::int32_t h, const long long* v) { return a.kq_beep_err(h, u8(v[0]), u8(v[1]), u8(v[2])); }},
    {"led", "set the two LEDs",
     {{"LED1", 0, 2, "first LED: 0 or 2 off, 1 on", {}},
      {"LED2", 0, 2, "second LED: 0 or 2 off, 1 on", {}},
      {"PARAM", 0, 255, "parameter passed to the reader, 0..255", {}}},
     "setting the LEDs", "LEDs set", "kq_led",
     [](Api& a, std::int32_t h, const long long* v) { return a.kq_led(h, u8(v[0]), u8(v[1]), u8(v[2])); }},
    {"screen", "show two 32-bit values on the display",
     {{"FIRST", 0, 0xFFFFFFFF, "first value, 0..0xFFFFFFFF", {}},
      {"SECOND", 0, 0xFFFFFFFF, "second value, 0..0xFFFFFFFF", {}}},
     "showing the values", "values shown", "kq_screen",
     [](Api& a, std::int32_t h, const long long* v) { return a.kq_screen(h, 0, u32(v[0]), u32(v[1])); }},
};

}  // namespace

void add_reader_commands(Registry& reg) {
    CLI::App* top = reg.top();
    reg.command(top, "list", "the readers found, by port, and whether they answer", list);
    reg.command(top, "version", "the reader's version data, as hex and text", version);

    for (const SimpleCommand& command : kSimpleCommands) add_simple(reg, top, command);

    auto settings = std::make_shared<Bytes>();
    add_bytes(reg.command(top, "stripe", "send the magnetic-stripe settings (11 bytes; byte 8 not zero)",
                          [settings](Context& c) {
                              if ((*settings)[8] == 0) usage_failure("stripe: settings byte 8 must not be zero");
                              const std::int32_t h = c.reader.handle();
                              c.reader.call("sending the magnetic-stripe settings", "kq_MagneticStripe_set",
                                            {R::num(h), R::hex(settings->data(), settings->size())},
                                            [&] { return c.reader.api().kq_MagneticStripe_set(h, settings->data()); });
                              c.out.done("magnetic-stripe settings sent");
                          }),
              "SETTINGS", *settings, 11, 11, "the 11 setting bytes")
        ->required();

    auto text = std::make_shared<std::string>();
    reg.command(top, "hex", "hex text to bytes, by the library's kq_stringtohex (no reader needed)",
                [text](Context& c) {
                    std::string error;
                    if (!parse_bytes(*text, error)) usage_failure("hex: " + error);
                    std::string digits;
                    for (char ch : *text)
                        if (ch != ' ') digits += ch;
                    std::uint8_t out[1024];
                    const qir_string s{digits.data(), static_cast<std::int32_t>(digits.size())};
                    std::int32_t n = 0;
                    c.reader.call("converting the text", "kq_stringtohex", {{"\"" + digits + "\""}}, [&] {
                        n = c.reader.api().kq_stringtohex(s, out);
                        return n < 0 ? n : QIR_OK;
                    });
                    c.out.line(to_hex(out, static_cast<std::size_t>(n)));
                    c.out.result()["bytes"] = to_hex(out, static_cast<std::size_t>(n));
                })
        ->add_option("TEXT", *text, "hex digits, spaces allowed between bytes")
        ->required();

    reg.command(top, "dllver", "the library's version text (no reader needed)", [](Context& c) {
        const qir_string v = c.reader.api().kq_getdllver();
        const std::string s(v.bytes, static_cast<std::size_t>(v.length));
        c.out.line(s);
        c.out.result()["version"] = s;
    });
}

}  // namespace qir::tool

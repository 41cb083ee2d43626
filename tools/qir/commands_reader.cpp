// Subcommands that address the reader itself.
#include <cstring>

#include "cli.h"

namespace qir::tool {

namespace {

int version(Session& s, const Args& args) {
    if (!args.empty()) return usage_error("version takes no arguments");
    if (!s.open()) return kExitFailed;
    std::uint8_t data[QIR_MAX_DATA];
    std::memset(data, 0, sizeof data);  // no count comes back: the data end at the first 0
    const int r = s.check("kq_getver", s.api().kq_getver(s.handle(), data));
    if (r != kExitOk) return r;
    std::size_t n = 0;
    while (n < sizeof data && data[n] != 0) ++n;
    std::printf("version: %s\ntext:    %s\n", to_hex(data, n).c_str(), to_text(data, n).c_str());
    return kExitOk;
}

int list(Session& s, const Args& args) {
    if (!args.empty()) return usage_error("list takes no arguments");
    Api& api = s.api();
    int found = 0;
    for (int port = QIR_PORT_FIRST; port <= QIR_PORT_LAST; ++port) {
        const std::int32_t r = api.kq_init(port);
        if (r == QIR_E_RANGE) break;  // past the last reader found
        if (r == QIR_E_NO_READER && port == QIR_PORT_FIRST && found == 0) {
            std::printf("no reader found (or the reader on port %d refuses)\n", port);
            return kExitOk;
        }
        ++found;
        if (r >= 0) {
            std::printf("port %d: reader answering (handle %d)\n", port, r);
            api.kq_exit(r);
        } else {
            std::printf("port %d: reader not answering: %s (%d)\n", port, qir_strerror(r), r);
        }
    }
    return kExitOk;
}

// Parses `count` numbers within [0, max] into `out`; false after a message.
bool numbers(const Args& args, std::size_t count, long long max, const char* usage,
             std::vector<long long>& out) {
    if (args.size() != count) return usage_error(std::string("usage: ") + usage), false;
    for (const std::string& a : args) {
        auto v = parse_number(a, 0, max);
        if (!v) return usage_error("not a number in 0.." + std::to_string(max) + ": " + a), false;
        out.push_back(*v);
    }
    return true;
}

std::uint8_t u8(long long v) { return static_cast<std::uint8_t>(v); }

// A reader command with up to three small number arguments and no data back.
Subcommand simple(const char* name, const char* usage, const char* help, std::size_t count,
                  long long max, std::int32_t (*call)(Api&, std::int32_t, const long long*)) {
    return {name, usage, help, [=](Session& s, const Args& args) {
                std::vector<long long> v;
                if (!numbers(args, count, max, usage, v)) return kExitUsage;
                if (!s.open()) return kExitFailed;
                const int r = s.check(name, call(s.api(), s.handle(), v.data()));
                if (r == kExitOk) std::printf("ok\n");
                return r;
            }};
}

int screen(Session& s, const Args& args) {
    std::vector<long long> v;
    if (!numbers(args, 2, 0xFFFFFFFFLL, "screen FIRST SECOND", v)) return kExitUsage;
    if (!s.open()) return kExitFailed;
    const int r = s.check("kq_screen", s.api().kq_screen(s.handle(), 0,
                                                         static_cast<std::uint32_t>(v[0]),
                                                         static_cast<std::uint32_t>(v[1])));
    if (r == kExitOk) std::printf("ok\n");
    return r;
}

int stripe(Session& s, const Args& args) {
    if (args.size() != 1) return usage_error("usage: stripe HEX (11 setting bytes)");
    auto settings = parse_hex(args[0]);
    if (!settings || settings->size() != 11)
        return usage_error("stripe takes exactly 11 bytes of hex");
    if ((*settings)[8] == 0) return usage_error("settings byte 8 must not be zero");
    if (!s.open()) return kExitFailed;
    const int r = s.check("kq_MagneticStripe_set",
                          s.api().kq_MagneticStripe_set(s.handle(), settings->data()));
    if (r == kExitOk) std::printf("ok\n");
    return r;
}

int hex(Session& s, const Args& args) {
    if (args.size() != 1) return usage_error("usage: hex TEXT");
    std::uint8_t out[1024];
    const qir_string text{args[0].data(), static_cast<std::int32_t>(args[0].size())};
    const std::int32_t n = s.api().kq_stringtohex(text, out);
    if (n < 0) return s.check("kq_stringtohex", n);
    std::printf("%s\n", to_hex(out, static_cast<std::size_t>(n)).c_str());
    return kExitOk;
}

int dllver(Session& s, const Args& args) {
    if (!args.empty()) return usage_error("dllver takes no arguments");
    const qir_string v = s.api().kq_getdllver();
    std::printf("%.*s\n", static_cast<int>(v.length), v.bytes);
    return kExitOk;
}

}  // namespace

void add_reader_commands(std::vector<Subcommand>& table) {
    table.push_back({"list", "", "the readers found, by port", list});
    table.push_back({"version", "", "the reader's version data, as hex and text", version});
    table.push_back(simple("baud", "CODE", "send a baud-rate code (0..255)", 1, 255,
                           [](Api& a, std::int32_t h, const long long* v) {
                               return a.kq_baud(h, u8(v[0]));
                           }));
    table.push_back(simple("reset", "", "reset the reader", 0, 0,
                           [](Api& a, std::int32_t h, const long long*) { return a.kq_reset(h); }));
    table.push_back(simple("autofind", "", "automatic card search on", 0, 0,
                           [](Api& a, std::int32_t h, const long long*) {
                               return a.kq_autofind(h);
                           }));
    table.push_back(simple("unautofind", "", "automatic card search off", 0, 0,
                           [](Api& a, std::int32_t h, const long long*) {
                               return a.kq_unautofind(h);
                           }));
    table.push_back(simple("beep", "A B C", "sound the beeper (three bytes)", 3, 255,
                           [](Api& a, std::int32_t h, const long long* v) {
                               return a.kq_beep(h, u8(v[0]), u8(v[1]), u8(v[2]));
                           }));
    table.push_back(simple("beep-err", "A B C", "sound the error beep (three bytes)", 3, 255,
                           [](Api& a, std::int32_t h, const long long* v) {
                               return a.kq_beep_err(h, u8(v[0]), u8(v[1]), u8(v[2]));
                           }));
    table.push_back(simple("led", "LED1 LED2 PARAM", "set the LEDs (selectors 0..2)", 3, 255,
                           [](Api& a, std::int32_t h, const long long* v) {
                               return a.kq_led(h, u8(v[0]), u8(v[1]), u8(v[2]));
                           }));
    table.push_back({"screen", "FIRST SECOND", "show two 32-bit values on the display", screen});
    table.push_back({"stripe", "HEX", "magnetic-stripe settings (11 bytes)", stripe});
    table.push_back({"hex", "TEXT", "hex text to bytes (no reader needed)", hex});
    table.push_back({"dllver", "", "the library's version text", dllver});
}

}  // namespace qir::tool

// Subcommands that address the reader itself.
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// A hex number of at most `max`: "5", "FF", "12345678"; no prefix, no sign.
std::optional<std::uint32_t> hex_number(const std::string& text, std::uint32_t max) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v, 16);
    if (ec != std::errc() || ptr != end || v > max) return std::nullopt;
    return v;
}

// Parses exactly `count` hex numbers of at most `max` into `out`; prints
// the usage error and returns false otherwise.
bool hex_numbers(const Args& args, std::size_t count, std::uint32_t max, const std::string& usage,
                 std::vector<std::uint32_t>& out) {
    if (args.size() != count) {
        usage_error("usage: " + usage);
        return false;
    }
    for (const std::string& a : args) {
        const auto v = hex_number(a, max);
        if (!v) {
            char range[16];
            std::snprintf(range, sizeof range, "0..%X", max);
            usage_error(std::string("not a hex number in ") + range + ": " + a);
            return false;
        }
        out.push_back(*v);
    }
    return true;
}

std::uint8_t u8(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

// Opens the reader, runs a command that returns no data and says "ok".
template <class Call>
int run_plain(Session& s, const char* what, Call call) {
    if (!s.open()) return kExitFailed;
    const int r = s.check(what, call(s.api(), s.handle()));
    if (r == kExitOk) std::printf("ok\n");
    return r;
}

using PlainCall = std::int32_t (*)(Api&, std::int32_t handle, const std::uint32_t* values);

// A reader command with `count` hex arguments of at most `max` and no data
// back.
Subcommand plain(const char* name, const std::string& usage, const char* help, std::size_t count,
                 std::uint32_t max, const char* what, PlainCall call) {
    return {name, usage, help, [=](Session& s, const Args& args) {
                std::vector<std::uint32_t> v;
                if (!hex_numbers(args, count, max, usage.empty() ? name : std::string(name) + " " + usage, v))
                    return kExitUsage;
                return run_plain(s, what, [&](Api& api, std::int32_t h) {
                    return call(api, h, v.data());
                });
            }};
}

int stripe(Session& s, const Args& args) {
    if (args.size() != 1) return usage_error("usage: stripe HEX (11 setting bytes)");
    auto settings = parse_hex(args[0]);
    if (!settings || settings->size() != 11)
        return usage_error("stripe takes exactly 11 bytes of hex");
    if ((*settings)[8] == 0) return usage_error("settings byte 8 must not be zero");
    return run_plain(s, "kq_MagneticStripe_set", [&](Api& api, std::int32_t h) {
        return api.kq_MagneticStripe_set(h, settings->data());
    });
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
    table.push_back(plain("baud", "CODE", "send a baud-rate code (hex byte)", 1, 0xFF, "kq_baud",
                          [](Api& a, std::int32_t h, const std::uint32_t* v) {
                              return a.kq_baud(h, u8(v[0]));
                          }));
    table.push_back(plain("reset", "", "reset the reader", 0, 0, "kq_reset",
                          [](Api& a, std::int32_t h, const std::uint32_t*) {
                              return a.kq_reset(h);
                          }));
    table.push_back(plain("autofind", "", "automatic card search on", 0, 0, "kq_autofind",
                          [](Api& a, std::int32_t h, const std::uint32_t*) {
                              return a.kq_autofind(h);
                          }));
    table.push_back(plain("unautofind", "", "automatic card search off", 0, 0, "kq_unautofind",
                          [](Api& a, std::int32_t h, const std::uint32_t*) {
                              return a.kq_unautofind(h);
                          }));
    table.push_back(plain("beep", "A B C", "sound the beeper (three hex bytes)", 3, 0xFF, "kq_beep",
                          [](Api& a, std::int32_t h, const std::uint32_t* v) {
                              return a.kq_beep(h, u8(v[0]), u8(v[1]), u8(v[2]));
                          }));
    table.push_back(plain("beep-err", "A B C", "sound the error beep (three hex bytes)", 3, 0xFF,
                          "kq_beep_err", [](Api& a, std::int32_t h, const std::uint32_t* v) {
                              return a.kq_beep_err(h, u8(v[0]), u8(v[1]), u8(v[2]));
                          }));
    table.push_back(plain("led", "LED1 LED2 PARAM", "set the LEDs (selectors 0..2, hex bytes)", 3,
                          0xFF, "kq_led", [](Api& a, std::int32_t h, const std::uint32_t* v) {
                              return a.kq_led(h, u8(v[0]), u8(v[1]), u8(v[2]));
                          }));
    table.push_back(plain("screen", "FIRST SECOND", "show two 32-bit hex values on the display", 2,
                          0xFFFFFFFF, "kq_screen",
                          [](Api& a, std::int32_t h, const std::uint32_t* v) {
                              return a.kq_screen(h, 0, v[0], v[1]);
                          }));
    table.push_back({"stripe", "HEX", "magnetic-stripe settings (11 bytes)", stripe});
    table.push_back({"hex", "TEXT", "hex text to bytes (no reader needed)", hex});
    table.push_back({"dllver", "", "the library's version text", dllver});
}

}  // namespace qir::tool

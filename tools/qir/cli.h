// The qir tool's frame: global options, the subcommand table, the reader
// session and the helpers every subcommand uses. Each family of subcommands
// lives in its own file and adds itself to the table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api.h"

namespace qir::tool {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the library or the reader said no
inline constexpr int kExitUsage = 2;   // the command line is wrong

class Session {
public:
    Session(Api& api, int port) : api_(api), port_(port) {}
    ~Session();
    Api& api() { return api_; }
    int port() const { return port_; }
    // kq_init on the chosen port, once; false (and a message) on failure.
    bool open();
    std::int32_t handle() const { return handle_; }
    // Prints "<what>: <text> (<code>)" to stderr for a failed call; returns
    // kExitOk for code 0, else kExitFailed.
    int check(const char* what, std::int32_t code) const;

private:
    Api& api_;
    int port_;
    std::int32_t handle_ = -1;
    bool opened_ = false;
};

using Args = std::vector<std::string>;

struct Subcommand {
    std::string name;
    std::string usage;  // the arguments, e.g. "BLOCK HEX"
    std::string help;   // one line
    // Arguments after the name. Returns an exit status.
    std::function<int(Session&, const Args&)> run;
};

void add_reader_commands(std::vector<Subcommand>& table);
void add_card_commands(std::vector<Subcommand>& table);
void add_m1_commands(std::vector<Subcommand>& table);

// ---- helpers ----
// Hex text (pairs of digits, spaces and colons allowed between bytes) to bytes.
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text);
// A number in decimal or 0x-hex within [min, max].
std::optional<long long> parse_number(const std::string& text, long long min, long long max);
// A number 0..255: a slot, a block, a type code.
std::optional<std::uint8_t> parse_byte(const std::string& text);
// The one optional 16-bit parameter of a command: `fallback` when there is
// no argument; nullopt for more than one or one out of range.
std::optional<std::uint16_t> optional_param(const std::vector<std::string>& args,
                                            std::uint16_t fallback);
std::string to_hex(const std::uint8_t* bytes, std::size_t n);
// Printable ASCII, other bytes as '.'.
std::string to_text(const std::uint8_t* bytes, std::size_t n);
// Complains on stderr about a usage error and returns kExitUsage.
int usage_error(const std::string& message);

}  // namespace qir::tool

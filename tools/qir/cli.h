// The qir tool's frame: exit statuses, failures, the one number and hex
// convention, output (text or JSON, every write checked), the reader session
// with its traced library calls, and the command table every family of
// subcommands adds itself to. One source file per concern: failures.cpp,
// numbers.cpp, output.cpp, files.cpp, progress.cpp, reader_session.cpp,
// command_table.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "api.h"
#include "util/function_ref.h"
#include "util/wipe.h"

namespace qir::tool {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// ---- exit statuses: one meaning each ----
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;   // the reader, card or library refused; a check failed
inline constexpr int kExitUsage = 2;     // the command line, or a file named on it, is malformed
inline constexpr int kExitNoReader = 3;  // no reader found, at that port, or openable
inline constexpr int kExitTimeout = 4;   // the reader did not answer in time
inline constexpr int kExitIo = 5;        // a file or standard output could not be read or written
// The table as --help and the man page show it.
extern const char* const kExitTable;

// What ends a command: its exit status, a message naming the step that
// failed, and the library's result code when one was involved.
struct Failure : std::runtime_error {
    Failure(int exit_status, const std::string& message, std::optional<std::int32_t> result = {})
        : std::runtime_error(message), exit(exit_status), code(result) {}
    int exit;
    std::optional<std::int32_t> code;
};
[[noreturn]] void usage_failure(const std::string& message);
[[noreturn]] void io_failure(const std::string& what);  // adds strerror(errno)

// The exit status a library result code stands for.
int exit_status_of(std::int32_t code);
// "QIR_READER_REFUSED" and so on; "" for a handle or an unknown code.
const char* result_name(std::int32_t code);
// The library's short text for a result code.
const char* result_text(std::int32_t code);

// ---- numbers and bytes: one convention everywhere ----
// Integers are decimal unless written 0x... (hex); a leading zero is still
// decimal, never octal. A minus sign only where `min` is negative.
std::optional<long long> parse_integer(const std::string& text, long long min, long long max,
                                       std::string& error);
// Byte strings are hex digits, two per byte, spaces allowed between bytes.
// An odd count or another character is refused, with its position.
std::optional<Bytes> parse_bytes(const std::string& text, std::string& error);
// A number the command line already checked against the field's range, as
// the field's width.
inline std::uint8_t u8(long long v) { return static_cast<std::uint8_t>(v); }
// Clears bytes that held a key or a password (an empty vector has no data
// pointer to pass on).
inline void wipe(Bytes& bytes) {
    if (!bytes.empty()) util::wipe(bytes.data(), bytes.size());
}
std::string to_hex(const std::uint8_t* bytes, std::size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
// Printable ASCII as it is, other bytes (NUL, control bytes) as \xNN: text
// from a file or the command line, shown in a message.
std::string escaped(const std::string& text);
// Printable ASCII, other bytes as '.'.
std::string to_text(const std::uint8_t* bytes, std::size_t n);

// Command-line words that held a key: once the command line is parsed,
// hide_secrets() overwrites them in argv (with 'x'), so that other users no
// longer see them in the process list (/proc/PID/cmdline). Until then they
// are visible: --help says so, and offers --key-file, --key - and QIR_KEY.
void note_secret(const std::string& text);
void hide_secrets(int argc, char** argv);

// CLI11 options and positionals in that convention; the value is checked
// while the command line is parsed, so a bad one is a usage error naming it.
CLI::Option* add_number(CLI::App* app, const std::string& name, long long& target, long long min,
                        long long max, const std::string& help);
CLI::Option* add_bytes(CLI::App* app, const std::string& name, Bytes& target, std::size_t min_length,
                       std::size_t max_length, const std::string& help);

// ---- output ----
// Standard output of one run: text lines as they come, or (with --json) one
// JSON document at the end. Every write is checked: a failed write is an
// I/O failure.
class Output {
public:
    explicit Output(bool json, std::string indent = "") : json_(json), indent_(std::move(indent)) {}
    bool json() const { return json_; }
    // Put before every text line (the demo indents what its steps print).
    const std::string& indent() const { return indent_; }
    // A line of text output; nothing in JSON mode.
    void line(const std::string& text);
    // Sends the text lines to standard error from now on: standard output
    // carries a file's bytes (-o -).
    void lines_to_stderr() { lines_ = stderr; }
    // The text line for a command that returns no data, and its "done" field.
    void done(const std::string& what);
    // Fields of the current command's JSON result.
    Json& result() { return result_; }
    Json take_result();
    // Writes `text` to standard output and flushes; throws on failure.
    static void write(const std::string& text);

private:
    bool json_;
    std::string indent_;
    std::FILE* lines_ = stdout;
    Json result_ = Json::object();
};

// Writes `data` to `path` as files::write_file does (a regular file through
// a temporary file renamed into place, a link through to its target, a
// device or FIFO in place), or to standard output for "-". A failure never
// leaves a partial file. `private_mode` makes a new file readable by its
// owner only (images hold keys).
void write_file_atomically(const std::string& path, const Bytes& data, bool private_mode);
// The whole file; throws an I/O failure when it cannot be read.
Bytes read_file(const std::string& path, std::size_t max_size);
// A progress bar on standard error, shown only when that is a terminal.
class Progress {
public:
    Progress(std::string what, int total);
    ~Progress();
    void step(int done, const std::string& note);
    // Takes the bar off the line, before a line of output.
    void clear();

private:
    std::string what_;
    int total_;
    bool shown_;
};

// ---- the reader session ----
// The library and the reader for one run or one session: opened on the
// first command that needs the reader, closed at the end. Every library
// call goes through call() or attempt(), which trace it (--trace) and name
// the step when it fails.
class Reader {
public:
    Reader(Api& api, int port, bool trace) : api_(api), port_(port), trace_(trace) {}
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Api& api() { return api_; }
    int port() const { return port_; }
    // Opens the reader on the first use; throws a Failure when it cannot.
    std::int32_t handle();
    // After another reader was selected: the next handle() opens it again.
    void forget() { opened_ = false; }

    // One argument as the trace shows it.
    struct Arg {
        std::string text;
    };
    static Arg num(long long v);
    static Arg hex(const std::uint8_t* bytes, std::size_t n);
    static Arg secret(std::size_t n);  // key or password bytes, masked

    using Call = util::FunctionRef<std::int32_t()>;
    using Answer = util::FunctionRef<std::string()>;
    // Runs `call` (the library function `function` with `args`); throws a
    // Failure "<step>: <text> (<code>)" unless it returns QIR_OK. `answer`
    // describes the data that came back, for the trace.
    void call(const std::string& step, const char* function, const std::vector<Arg>& args, Call call,
              std::optional<Answer> answer = std::nullopt);
    // The same, returning the result code instead of throwing.
    std::int32_t attempt(const char* function, const std::vector<Arg>& args, Call call,
                         std::optional<Answer> answer = std::nullopt);

private:
    Api& api_;
    int port_;
    bool trace_;
    std::int32_t handle_ = -1;
    bool opened_ = false;
};

// ---- the command table ----
// What a command needs when it runs.
struct Context {
    Reader& reader;
    Output& out;
};
using Run = std::function<void(Context&)>;

// The subcommands of one command line. CLI11 parses a subcommand's
// arguments into variables its `run` closure holds (by shared pointer);
// `run` does the work. Built afresh for every line a session reads.
class Registry {
public:
    Registry(CLI::App& top, bool in_session) : top_(top), in_session_(in_session) {}
    CLI::App* top() { return &top_; }
    // True while building the line parser of a session (shell, run, demo),
    // which offers no session commands of its own.
    bool in_session() const { return in_session_; }
    // A subcommand of `parent` (the top, or a group such as `m1`).
    CLI::App* command(CLI::App* parent, const std::string& name, const std::string& help, Run run);
    // A group of subcommands (`qir m1 dump`).
    CLI::App* group(const std::string& name, const std::string& help);
    // The run closure of the subcommand the line chose; null for none.
    const Run* chosen() const;

private:
    CLI::App& top_;
    bool in_session_;
    std::vector<std::pair<CLI::App*, Run>> runs_;
};

// A command that takes up to three numbers, makes one library call with
// them and gets no data back: its facts as data. In `step` and `done`,
// {0}, {1}, {2} stand for the numbers.
struct NumberArg {
    const char* name;
    long long min, max;
    const char* help;
    std::optional<long long> fallback;  // optional, with this value; else required
};
struct SimpleCommand {
    const char* name;
    const char* help;
    std::vector<NumberArg> args;
    const char* step;      // for a failure: "sending baud-rate code {0}"
    const char* done;      // for the output: "baud-rate code {0} sent"
    const char* function;  // for the trace
    std::int32_t (*call)(Api& api, std::int32_t handle, const long long* values);
};
void add_simple(Registry& r, CLI::App* parent, const SimpleCommand& command);

void add_reader_commands(Registry& r);
void add_card_commands(Registry& r);
void add_m1_commands(Registry& r);
void add_m1_image_commands(Registry& r);
// m1 show, in the group of the whole-card jobs.
void add_m1_show_command(Registry& r, CLI::App* m1);
void add_session_commands(Registry& r);

// Runs one line of a session (shell, run, demo) against the session's
// reader: parses it with a fresh command table, runs it, reports a failure
// on standard error (after `label`, e.g. "script:3: ") and in `out`. Returns the line's exit status. Defined in
// main.cpp, where the command table is built.
int run_session_line(const std::string& line, const std::string& label, Reader& reader, Output& out);

}  // namespace qir::tool

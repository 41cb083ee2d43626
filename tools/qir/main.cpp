// qir: drive the smart-card reader from the command line.
//   qir [global options] COMMAND [ARGS...]   (global options anywhere)
#include <cstdlib>
#include <cstring>

#include "capture/session.h"
#include "cli.h"
#include "m1_image.h"
#include "system.h"

using namespace qir::tool;

namespace {

const char* const kConventions =
    "Numbers are decimal unless written 0x... (a leading zero is still decimal);\n"
    "byte strings are hex digits, two per byte, spaces allowed between bytes.\n"
    "Global options may stand anywhere on the line. Every command takes --help.\n";

struct Globals {
    std::string simulate;  // the state file of --simulate=FILE
    CLI::Option* simulate_option = nullptr;
    std::string card;
    long long port = QIR_PORT_FIRST;
    CLI::Option* port_option = nullptr;
    bool json = false;
    bool trace = false;
    bool version = false;
    std::string capture;  // --capture FILE
    std::string replay;   // --replay FILE
    bool simulated() const { return simulate_option->count() > 0; }
};

// Shows --simulate as the option with an optional value that it is.
class Formatter : public CLI::Formatter {
public:
    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        if (!positional && opt->get_lnames().size() == 1 && opt->get_lnames()[0] == "simulate")
            return "--simulate[=FILE]";
        return CLI::Formatter::make_option_name(opt, positional);
    }
};

void add_globals(CLI::App& app, Globals& g) {
    g.simulate_option = app.add_flag("--simulate{}", g.simulate,
                                     "use the simulated reader (libqir_sim); with =FILE its M1 card is "
                                     "loaded from FILE (when it exists) and saved back to it; runs on one FILE "
                                     "take turns (FILE.lock; QIR_STATE_WAIT seconds, default 10)");
    app.add_option("--card", g.card, "with --simulate: put this M1 card image (.mfd, 1024 or 4096 "
                                     "bytes) in the simulated field")
        ->type_name("FILE");
    g.port_option = add_number(&app, "--port", g.port, QIR_PORT_FIRST, QIR_PORT_LAST,
                               "reader port, 100..199 (default 100: the first reader found)");
    app.add_flag("--json", g.json, "print one JSON document instead of text (errors too)");
    app.add_flag("--trace", g.trace,
                 "print every library call and what came back on stderr (keys and passwords as **)");
    app.add_option("--capture", g.capture,
                   "write every report to and from the reader to FILE (pcapng, for Wireshark; "
                   "keys and passwords masked)")
        ->type_name("FILE");
    app.add_option("--replay", g.replay,
                   "answer from a capture made with --capture (or usbmon) instead of a reader; "
                   "implies --simulate")
        ->type_name("FILE");
    app.add_flag("--version", g.version, "print the tool's and the library's version");
}

// The whole command table on `app`.
void build(CLI::App& app, Registry& registry, Globals& g) {
    app.formatter(std::make_shared<Formatter>());
    app.fallthrough();
    app.require_subcommand(0, 1);
    app.footer(std::string(kConventions) + "\n" + kExitTable);
    add_globals(app, g);
    add_reader_commands(registry);
    add_card_commands(registry);
    add_m1_commands(registry);
    add_m1_image_commands(registry);
    if (!registry.in_session()) add_session_commands(registry);
}

// "m1 dump": the chain of subcommands the line chose.
std::string command_name(CLI::App& app) {
    std::string name;
    for (CLI::App* a = &app;;) {
        const auto chosen = a->get_subcommands();
        if (chosen.empty()) return name;
        a = chosen.front();
        name += (name.empty() ? "" : " ") + a->get_name();
    }
}

Json error_json(const Failure& f) {
    Json e = {{"message", f.what()}};
    if (f.code) {
        e["code"] = *f.code;
        e["name"] = result_name(*f.code);
        e["text"] = result_text(*f.code);
    }
    return e;
}

// Reports a failure: on stderr always, and in the JSON result.
int report(const Failure& f, Output& out, const std::string& label) {
    std::fprintf(stderr, "qir: %s%s\n", label.c_str(), f.what());
    out.result()["ok"] = false;
    out.result()["exit"] = f.exit;
    out.result()["error"] = error_json(f);
    return f.exit;
}

// The run closure of the command the line chose; a usage failure for none.
const Run& chosen_run(const Registry& registry, CLI::App& app) {
    if (const Run* run = registry.chosen()) return *run;
    const std::string group = command_name(app);
    usage_failure(group.empty() ? "no command given" : group + " takes a subcommand (see qir " + group + " --help)");
}

// Runs the chosen command of a parsed line; the exit status.
int run_chosen(Registry& registry, CLI::App& app, Reader& reader, Output& out, const std::string& label) {
    out.result()["command"] = command_name(app);
    try {
        const Run& run = chosen_run(registry, app);
        Context ctx{reader, out};
        run(ctx);
        out.result()["ok"] = true;
        return kExitOk;
    } catch (const Failure& f) {
        return report(f, out, label);
    } catch (const CLI::Error& e) {  // a value checked only when the command runs
        return report(Failure(kExitUsage, e.what()), out, label);
    } catch (const std::exception& e) {
        return report(Failure(kExitIo, std::string("unexpected failure: ") + e.what()), out, label);
    }
}

// An image the simulated reader can hold (1K or 4K); throws with the reason.
void check_simulated_card(const std::string& path, Bytes bytes) {
    const int sectors = mfd::parse_image(path, std::move(bytes)).sector_count();
    if (sectors != 16 && sectors != qir::m1::kSectors)
        usage_failure(path + ": the simulated reader holds 1K and 4K cards, this is the image of a " +
                      mfd::size_name(sectors) + " card");
}

// How long a run waits for another run on the same state file.
int state_wait_ms() {
    const char* text = std::getenv("QIR_STATE_WAIT");
    std::string error;
    const auto seconds = text ? parse_integer(text, 0, 3600, error) : std::nullopt;
    return static_cast<int>(seconds.value_or(10) * 1000);
}

// Checks the simulator's files before the simulated library takes them, so
// that a bad one is named here, and hands them over. The state file is
// locked for the whole run (the lock returned): runs on one state file
// take turns, each seeing what the one before saved.
std::unique_ptr<FileLock> prepare_simulation(const Globals& g) {
    if (!g.card.empty()) {
        check_simulated_card(g.card, read_file(g.card, 4096));
        set_environment("QIR_SIM_M1_CARD", g.card);
    } else {
        unset_environment("QIR_SIM_M1_CARD");
    }
    if (g.simulate.empty()) {
        unset_environment("QIR_SIM_M1_STATE");
        return nullptr;
    }
    const std::string& path = g.simulate;
    if (path_kind(path) == PathKind::other)
        usage_failure("the state file " + path + " is no regular file (a directory, FIFO or device)");
    if (!path_writable(parent_directory(path))) io_failure("the directory of the state file " + path);
    std::string why;
    bool busy = false;
    const int wait_ms = state_wait_ms();
    const std::string lock_path = resolved_path(path) + ".lock";
    auto lock = lock_file(lock_path, wait_ms, why, busy);
    if (!lock)
        throw Failure(kExitIo, busy ? "the state file " + path + " is in use by another run (" + lock_path +
                                          " is locked; waited " + std::to_string(wait_ms / 1000) +
                                          " s, QIR_STATE_WAIT sets how long)"
                                    : "the state file's lock: " + why);
    if (path_kind(path) == PathKind::regular) {
        check_simulated_card(path, read_file(path, 4096));
        if (!path_writable(path)) io_failure("the state file " + path);
    }
    set_environment("QIR_SIM_M1_STATE", path);
    return lock;
}

// Hands the capture and replay files to the library (QIR_CAPTURE,
// QIR_REPLAY), after checking them here so that a bad one is named as the
// command line's fault.
void prepare_capture(const Globals& g) {
    if (!g.capture.empty()) {
        if (!path_writable(parent_directory(g.capture)) || (path_kind(g.capture) != PathKind::none && !path_writable(g.capture)))
            io_failure("the capture file " + g.capture);
        set_environment("QIR_CAPTURE", g.capture);
    }
    if (!g.replay.empty()) {
        qir::capture::Session session;
        std::string error;
        if (!qir::capture::read_session(g.replay, session, error)) usage_failure(error);
        set_environment("QIR_REPLAY", g.replay);
    }
}

// A library that cannot be loaded is a missing file, not a missing reader.
void load(bool simulate, Api& api) {
    std::string error;
    if (!load_api(simulate, api, error))
        throw Failure(kExitIo, error + (simulate ? ". The simulated reader's library is not installed beside the "
                                                   "tool (the package libqir-sim, or the build tree's libqir_sim)"
                                                 : ". The reader's library is not installed beside the tool"));
}

int print_version(bool simulate, Output& out) {
    std::string library = "not loaded";
    Api api;
    std::string error;
    if (load_api(simulate, api, error)) {
        const qir_string v = api.kq_getdllver();
        library = std::string(simulate ? "libqir_sim " : "libqir ") + api.qir_version() + " (" +
                  std::string(v.bytes, static_cast<std::size_t>(v.length)) + ")";
    } else {
        library += " (" + error + ")";
    }
    out.line("qir " QIR_TOOL_VERSION "\nlibrary: " + library);
    out.result()["tool"] = QIR_TOOL_VERSION;
    out.result()["library"] = library;
    return kExitOk;
}

// The message of a command line CLI11 refused; a first word that names no
// command is called so.
std::string parse_message(CLI::App& app, const CLI::ParseError& e, const char* lister) {
    const std::string what = e.what();
    const auto colon = what.find(": ");
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError) && app.get_subcommands().empty() &&
        colon != std::string::npos) {
        // "The following arguments were not expected: ... foo": CLI11 lists
        // them last first.
        const std::string first = what.substr(what.rfind(' ') + 1);
        return "unknown command '" + escaped(first) + "' (" + lister + " lists the commands)";
    }
    return what;
}

}  // namespace

namespace qir::tool {

int run_session_line(const std::string& line, const std::string& label, Reader& reader, Output& out) {
    CLI::App app{"qir session line"};
    Registry registry(app, true);
    Globals g;
    build(app, registry, g);
    Output line_out(out.json(), out.indent());
    int status;
    try {
        app.parse(line, false);
        if (g.simulated() || !g.card.empty() || g.port_option->count() || g.json || g.trace || g.version ||
            !g.capture.empty() || !g.replay.empty())
            usage_failure("global options go on the qir command line, not on a line of a session");
        status = run_chosen(registry, app, reader, line_out, label);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help on the line
            line_out.line(app.help());
            status = kExitOk;
        } else {
            status = report(Failure(kExitUsage, parse_message(app, e, "help")), line_out, label);
        }
    } catch (const Failure& f) {
        status = report(f, line_out, label);
    }
    Json r = line_out.take_result();
    r["line"] = line;
    out.result()["commands"].push_back(std::move(r));
    return status;
}

}  // namespace qir::tool

int main(int argc, char** argv) {
    CLI::App app{"qir: drive the USB HID smart-card reader (real, or simulated with --simulate)", "qir"};
    Registry registry(app, false);
    Globals g;
    build(app, registry, g);
    // Errors of the command line itself are JSON too when --json is on it.
    bool json = false;
    for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
    Output out(json);
    const auto finish = [&](int status) {
        if (json) {
            try {
                Output::write(out.result().dump(2) + "\n");
            } catch (const Failure& f) {
                std::fprintf(stderr, "qir: %s\n", f.what());
                return kExitIo;
            }
        }
        return status;
    };
    if (argc == 1) {
        std::fprintf(stderr, "%s", app.help().c_str());
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
        hide_secrets(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitIo;
    } catch (const CLI::CallForAllHelp&) {
        std::printf("%s", app.help("", CLI::AppFormatMode::All).c_str());
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitIo;
    } catch (const CLI::ParseError& e) {
        hide_secrets(argc, argv);
        // A subcommand's --help ends up here too.
        if (e.get_exit_code() == 0) {
            std::printf("%s", e.what());
            return kExitOk;
        }
        const int status = report(Failure(kExitUsage, parse_message(app, e, "qir --help")), out, "");
        std::fprintf(stderr, "qir: see qir --help, or qir COMMAND --help\n");
        return finish(status);
    }
    try {
        if (!g.card.empty() && !g.simulated()) usage_failure("--card needs --simulate");
        if (g.version) return finish(print_version(g.simulated(), out));
        chosen_run(registry, app);
        // QIR_REPLAY in the environment is --replay given there: the simulated
        // library answers from it either way, so the tool checks it alike.
        if (g.replay.empty())
            if (const char* env = std::getenv("QIR_REPLAY"); env && *env) g.replay = env;
        // The demo always runs against the simulated reader.
        const bool simulate = g.simulated() || !g.replay.empty() || command_name(app) == "demo";
        // Held until the library is gone: declared before it.
        const std::unique_ptr<FileLock> state_lock = simulate ? prepare_simulation(g) : nullptr;
        prepare_capture(g);
        Api api;
        load(simulate, api);
        Reader reader(api, static_cast<int>(g.port), g.trace);
        return finish(run_chosen(registry, app, reader, out, ""));
    } catch (const Failure& f) {
        return finish(report(f, out, ""));
    }
}

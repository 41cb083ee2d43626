// Sessions: many commands against one opened reader. `qir shell` reads them
// from the terminal, `qir run FILE` (or `-`) from a script, `qir demo` runs
// a fixed script against the simulated reader and explains each step.
#include <fstream>
#include <iostream>

#include "cli.h"
#include "system.h"

namespace qir::tool {

namespace {

// A session's own words: "help" lists the commands, "help COMMAND" shows
// that command's help.
std::string session_command(const std::string& command) {
    const auto first = command.find_first_not_of(" \t\r");
    const auto end = command.find_first_of(" \t\r", first);
    if (command.compare(first, end == std::string::npos ? std::string::npos : end - first, "help") != 0) return command;
    return end == std::string::npos ? "--help" : command.substr(end) + " --help";
}

// Runs the lines of `in`: one command a line, '#' comments and blank lines
// skipped; stops at the first failure unless `keep_going`. Throws the
// failure that ends the session (or the first one, with keep_going).
void run_lines(Context& c, std::istream& in, const std::string& source, bool keep_going, bool prompt) {
    std::string line;
    int first_failure = kExitOk;
    std::vector<std::string> failed;
    c.out.result()["commands"] = Json::array();
    for (int number = 1;; ++number) {
        if (prompt) {
            std::fprintf(stderr, "qir> ");
            std::fflush(stderr);
        }
        if (!std::getline(in, line)) break;
        const auto hash = line.find('#');
        const std::string command = line.substr(0, hash);
        if (command.find_first_not_of(" \t\r") == std::string::npos) continue;
        const std::string where = source + ":" + std::to_string(number);
        const int status = run_session_line(session_command(command), where + ": ", c.reader, c.out);
        if (status == kExitOk) continue;
        if (first_failure == kExitOk) first_failure = status;
        failed.push_back(where);
        if (!keep_going && !prompt) break;
    }
    if (in.bad()) io_failure("reading " + source);
    if (first_failure == kExitOk) return;
    c.out.result()["failed_lines"] = failed;
    if (!keep_going && !prompt) throw Failure(first_failure, failed.front() + ": the session stopped here");
    std::string lines;
    for (const std::string& f : failed) lines += (lines.empty() ? "" : ", ") + f;
    throw Failure(first_failure, "the session ended; " + std::to_string(failed.size()) + " line" +
                                     (failed.size() == 1 ? "" : "s") + " failed: " + lines);
}

struct Step {
    const char* words;                   // what the step does, in plain words
    std::vector<const char*> commands;  // the command lines that do it
};

// The demo: a tour of the reader's jobs on the simulated reader's cards.
void demo(Context& c) {
    const Step steps[] = {
        {"Open the reader on port 100 and read its version", {"version"}},
        {"Sound the beeper: on 10, off 10, once", {"beep 10 10 1"}},
        {"Power on the CPU card in slot 0 (it answers with its ATR) and select its application by APDU "
         "(90 00: done)",
         {"poweron 0", "apdu 00A4040C08F07169722E415050"}},
        {"Read 16 bytes at 0x120 of the memory card in slot 1 (type 3, password \"123456\")",
         {"ic-read --type 3 --pass 313233343536 1 0x120 16"}},
        {"Activate the M1 card, authenticate to sector 1 with the factory key A and read its blocks "
         "(the last one is the trailer: key A reads as zeros)",
         {"m1-auth 4 A FFFFFFFFFFFF", "m1-read 4", "m1-read 5", "m1-read 6", "m1-read 7"}},
        {"Read the value block 5 of the same sector", {"m1-value read 5"}},
        {"Read the identity card", {"id-card"}},
    };
    c.out.line("qir demo: a session with the simulated reader (no hardware needed).\n"
               "Each step shows the commands that do it: run them with qir --simulate COMMAND,\n"
               "or several in one session with qir --simulate shell.\n");
    c.out.result()["commands"] = Json::array();
    Output step_out(c.out.json(), "     ");
    int n = 0;
    for (const Step& s : steps) {
        c.out.line(std::to_string(++n) + ". " + s.words);
        for (const char* command : s.commands) {
            c.out.line("   $ " + std::string(command));
            const int status =
                run_session_line(command, "demo step " + std::to_string(n) + ": ", c.reader, step_out);
            if (status != kExitOk) throw Failure(status, "demo step " + std::to_string(n) + " failed");
        }
        c.out.line("");
    }
    c.out.result()["commands"] = step_out.result()["commands"];
    c.out.line("Done: " + std::to_string(n) + " steps. More in qir --help and man qir.");
}

}  // namespace

void add_session_commands(Registry& reg) {
    auto keep_going = std::make_shared<bool>(false);
    CLI::App* cmd = reg.command(reg.top(), "shell", "read commands from the terminal, one a line, in one session",
                                [keep_going](Context& c) {
                                    const bool tty = is_terminal(stdin);
                                    // At a terminal a failure does not end the session.
                                    run_lines(c, std::cin, "stdin", *keep_going, tty);
                                });
    cmd->add_flag("--keep-going", *keep_going, "run on after a failed command");

    struct RunArgs {
        std::string file;
        bool keep_going = false;
    };
    auto run = std::make_shared<RunArgs>();
    cmd = reg.command(reg.top(), "run", "run a script of commands, one a line ('#' comments), in one session",
                      [run](Context& c) {
                          if (run->file == "-") return run_lines(c, std::cin, "stdin", run->keep_going, false);
                          std::ifstream in(run->file);
                          if (!in) io_failure("cannot open " + run->file);
                          run_lines(c, in, run->file, run->keep_going, false);
                      });
    cmd->add_option("FILE", run->file, "the script, - for standard input")->required();
    cmd->add_flag("--keep-going", run->keep_going, "run on after a failed command");

    reg.command(reg.top(), "demo", "a guided tour against the simulated reader", demo);
}

}  // namespace qir::tool

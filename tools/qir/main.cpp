// qir: drive the reader from the command line.
//   qir [--simulate] [--port N] COMMAND [ARGS...]
#include <cstdio>
#include <cstring>

#include "cli.h"

using namespace qir::tool;

namespace {

void print_help(const std::vector<Subcommand>& table) {
    std::printf(
        "usage: qir [--simulate] [--port N] COMMAND [ARGS...]\n"
        "\n"
        "  --simulate  use the simulated reader (libqir_sim) instead of a real one\n"
        "  --port N    reader port, 100..199 (default 100: the first reader found)\n"
        "\n"
        "commands:\n");
    for (const Subcommand& c : table)
        std::printf("  %-10s %-24s %s\n", c.name.c_str(), c.usage.c_str(), c.help.c_str());
    std::printf("\nExit status: 0 success, 1 the library or reader refused, 2 usage error.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Subcommand> table;
    add_reader_commands(table);
    add_card_commands(table);
    add_m1_commands(table);

    bool simulate = false;
    int port = QIR_PORT_FIRST;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string opt = argv[i];
        if (opt == "--simulate") {
            simulate = true;
        } else if (opt == "--port") {
            if (i + 1 >= argc) return usage_error("--port needs a number");
            auto p = parse_number(argv[++i], QIR_PORT_FIRST, QIR_PORT_LAST);
            if (!p) return usage_error("--port takes 100..199");
            port = static_cast<int>(*p);
        } else if (opt == "--help" || opt == "-h") {
            print_help(table);
            return kExitOk;
        } else {
            return usage_error("unknown option " + opt);
        }
    }
    if (i >= argc) {
        print_help(table);
        return kExitUsage;
    }
    const std::string name = argv[i++];
    const Args args(argv + i, argv + argc);
    for (const Subcommand& c : table) {
        if (c.name != name) continue;
        Api api;
        std::string error;
        if (!load_api(simulate, api, error)) {
            std::fprintf(stderr, "qir: %s\n", error.c_str());
            return kExitFailed;
        }
        Session session(api, port);
        return c.run(session, args);
    }
    return usage_error("unknown command " + name);
}

// Runs the qir tool built beside the tests and collects what it prints.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qir::test {

struct ToolRun {
    int status;       // exit status, -1 when the tool did not exit normally
    std::string out;  // standard output and standard error
};

inline ToolRun run_tool(const std::string& args) {
    const std::string command = std::string(QIR_TOOL) + " " + args + " 2>&1";
    ToolRun r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace qir::test

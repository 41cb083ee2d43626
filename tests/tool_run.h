// Runs the qir tool built beside the tests and collects what it prints.
#pragma once

#include <cstdio>
#include <string>

#ifdef _WIN32
// The command runs through cmd.exe, which takes the exit code for status.
#define QIR_TEST_POPEN _popen
#define QIR_TEST_PCLOSE _pclose
#define QIR_TEST_EXIT_STATUS(status) (status)
#else
#include <sys/wait.h>
#define QIR_TEST_POPEN popen
#define QIR_TEST_PCLOSE pclose
#define QIR_TEST_EXIT_STATUS(status) (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
#endif

namespace qir::test {

// The tool's path as the command interpreter takes it: cmd.exe wants
// backslashes.
inline std::string tool_command() {
    std::string tool = QIR_TOOL;
#ifdef _WIN32
    for (char& c : tool)
        if (c == '/') c = '\\';
#endif
    return tool;
}

struct ToolRun {
    int status;       // exit status, -1 when the tool did not exit normally
    std::string out;  // standard output and standard error
};

inline ToolRun run_tool(const std::string& args) {
    const std::string command = tool_command() + " " + args + " 2>&1";
    ToolRun r{-1, {}};
    FILE* p = QIR_TEST_POPEN(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = QIR_TEST_PCLOSE(p);
    r.status = QIR_TEST_EXIT_STATUS(status);
    return r;
}

}  // namespace qir::test

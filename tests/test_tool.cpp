// The qir tool against the simulated reader: output and exit statuses.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

using qir::test::run_tool;
using qir::test::ToolRun;

TEST(Tool, ReaderCommandsAgainstTheSimulatedReader) {
    struct Case {
        const char* args;
        int status;
        const char* output;  // must appear in the output
    };
    const Case cases[] = {
        {"--simulate version", 0, "text:    QIR-SIM V1.0"},
        {"--simulate list", 0, "port 100: reader answering"},
        {"--simulate led 1 1 5", 0, "ok"},
        {"--simulate led 3 0 0", 1, "(124)"},
        {"--simulate baud 200", 1, "refused the command (100)"},
        {"--simulate beep 1 2 256", 2, "not a number"},
        {"--simulate stripe 0102", 2, "exactly 11 bytes"},
        {"--simulate hex 0x1F", 0, "21 1F"},
        {"--simulate dllver", 0, "dll_V2.0.0.1"},
        {"--simulate --port 101 version", 1, "no reader on port 101"},
        {"--port 99 version", 2, "100..199"},
        {"--simulate frobnicate", 2, "unknown command"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args << "\n" << r.out;
    }
}

}  // namespace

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
        {"--simulate led 1 1 05", 0, "ok"},
        {"--simulate led 3 0 0", 1, "(124)"},
        {"--simulate baud 5", 0, "ok"},
        {"--simulate baud C8", 1, "refused the command (100)"},
        {"--simulate baud 1FF", 2, "not a hex number in 0..FF: 1FF"},
        {"--simulate reset", 0, "ok"},
        {"--simulate autofind", 0, "ok"},
        {"--simulate unautofind", 0, "ok"},
        {"--simulate reset 1", 2, "usage: reset"},
        {"--simulate beep 01 02 FF", 0, "ok"},
        {"--simulate beep-err 01 02 ff", 0, "ok"},
        {"--simulate beep 1 2 G", 2, "not a hex number"},
        {"--simulate beep 1 2", 2, "usage: beep A B C"},
        {"--simulate screen 12345678 1", 0, "ok"},
        {"--simulate screen 100000000 1", 2, "not a hex number in 0..FFFFFFFF"},
        {"--simulate stripe 0102040810204080030000", 0, "ok"},
        {"--simulate stripe 0102", 2, "exactly 11 bytes"},
        {"--simulate stripe 0102040810204080000000", 2, "byte 8 must not be zero"},
        {"--simulate hex 1A2b", 0, "1A 2B"},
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
    // Text that does not fit the library's digit array is refused, not cut.
    const ToolRun r = run_tool("hex " + std::string(1024, 'A'));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("(-50)"), std::string::npos) << r.out;
}

}  // namespace

// The tool's card-slot subcommands against the simulated reader.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace qir::test {
namespace {

// Each case starts from fresh cards: an APDU is refused without --poweron even though an earlier
// case powered slot 0. Whatever a command needs, such as the card type or password, must be in its
// own arguments.
TEST(CardTool, SubcommandsDriveTheSimulatedCards) {
    struct Case {
        const char* args;
        // 0 for success, 1 when the reader refuses the command, 2 when the arguments are rejected.
        int status;
        const char* output;  // must appear in the output
    };
    // Numbers given in hex come back in decimal, so 0x120 is reported as 288. The long APDU reply
    // starts at offset 0x0100 = 256 of a 300-byte file: 44 bytes are left, and with the status 62
    // 82 the length is 46. id-card is listed twice to look for two separate pieces of its output.
    const Case cases[] = {
        {"poweron 0", 0, "atr: 3B 68 00 00 51 49 52 2D 43 50 55 31\nlength: 12"},
        {"poweron 5", 1, "powering on the card in slot 5: the reader refused the command (100)"},
        {"poweron 32", 2, "SLOT: '32' is out of range 0..31"},
        {"poweron 0 0x10000", 2, "PARAM: '0x10000' is out of range 0..65535"},
        {"poweroff 1", 0, "card in slot 1 powered off"},
        {"rf-active", 0, "answer: 5A 11 22 33 04 00 20\nlength: 7"},
        {"rf-halt", 1, "halting the card in the field: the reader refused the command (100)"},
        {"apdu --poweron 00A4040C08F07169722E415050 00A4000C020101 00B0010000", 0,
         "reply: 90 00\nlength: 2\nreply: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 "
         "16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 62 82\nlength: 46"},
        {"apdu --rf 00A4040008F07169722E415050", 0, "reply: 61 13"},
        {"apdu 00A4040C08F07169722E415050", 1, "sending APDU 1: the reader refused the command (100)"},
        {"apdu 00A4G0", 2, "not a hex digit"},
        {"ic-read --type 3 --pass 313233343536 1 0x120 16", 0,
         "data: FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF\nlength: 16"},
        {"ic-read 1 0x120 16", 1, "reading 16 bytes at 288: the reader refused the command (100)"},
        {"ic-read 1 0 1081", 2, "LENGTH: '1081' is out of range 0..1080"},
        {"ic-write --type 3 --pass 313233343536 1 0x10 010203", 0, "3 bytes written at 16"},
        {"ic-write --type 3 1 0x10 010203", 1, "writing 3 bytes at 16: the reader refused the command (100)"},
        {"ic-pass --type 3 1 313233343536", 0, "password accepted"},
        {"ic-pass --type 3 1 31323334353637", 2, "PASSWORD: takes 0 to 6 bytes, not 7"},
        {"ic-type 0 10", 2, "TYPE: '10' is out of range 0..9"},
        {"ic-type 1 3", 0, "card type 3 set for slot 1"},
        {"id-card", 0, "length byte: 44\ndata bytes: 300"},
        {"id-card", 0, "data: 53 00 41 00 4D 00 50 00 4C 00 45 00"},
        {"ic-read --pin 00 1 0 1", 2, "--pin"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run_tool(std::string("--simulate ") + c.args);
        // EXPECT rather than ASSERT, so one failing subcommand does not hide the others; the
        // arguments and full output are printed to identify it.
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args << "\n" << r.out;
    }
}

}  // namespace
}  // namespace qir::test

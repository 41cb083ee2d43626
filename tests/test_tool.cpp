// The qir tool as a user drives it, against the simulated reader: the one
// number and hex convention, global options, help, exit statuses, checked
// writes, JSON output and the trace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace qir::test {
namespace {

struct Case {
    const char* args;
    int status;
    const char* out;  // must appear on standard output ("" for none: stdout empty)
    const char* err;  // must appear on standard error
};

void run_cases(const ToolDir& dir, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        const auto r = dir.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\nstdout: " << r.out << "\nstderr: " << r.err;
        if (*c.out) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\nstdout: " << r.out;
        } else {
            EXPECT_EQ(r.out, "") << c.args;
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\nstderr: " << r.err;
    }
}

const char* const kKey = " --key A:FFFFFFFFFFFF";

TEST(Tool, NumbersAreDecimalUnlessWrittenHex) {
    ToolDir dir;
    const std::string key = kKey;
    const std::string cases[][3] = {
        // args, status, stdout or stderr text
        {"m1-read 010" + key, "0", "block 10: "},  // a leading zero is no octal
        {"m1-read 08" + key, "0", "block 8: "},
        {"m1-read 0x10" + key, "0", "block 16: "},
        {"m1-read 0X0a" + key, "0", "block 10: "},
        {"m1-read 256" + key, "2", "BLOCK: '256' is out of range 0..255"},
        {"m1-read 0x" + key, "2", "BLOCK: '0x' is not a number"},
        {"m1-read 1e3" + key, "2", "'1e3' is not a number"},
        {"m1-read -1" + key, "2", "must not be negative"},
        {"m1-value write 4 -7" + key, "0", "block 4: value -7 written"},
        {"baud 0xC8", "1", "sending baud-rate code 200: the reader refused the command (100)"},
        {"baud 200", "1", "(100)"},
        {"baud 5", "0", "baud-rate code 5 sent"},
        {"baud C8", "2", "CODE: 'C8' is not a number (decimal, or hex written 0x...)"},
        {"screen 0xFFFFFFFF 1", "0", "values shown"},
        {"screen 0x100000000 1", "2", "out of range 0..4294967295"},
        {"rf-active 0x52", "0", "answer: 5A 11 22 33"},
        {"rf-active 65536", "2", "PARAM: '65536' is out of range 0..65535"},
    };
    for (const auto& c : cases) {
        const auto r = dir.run("--simulate " + c[0]);
        EXPECT_EQ(r.status, std::stoi(c[1])) << c[0] << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c[2]), std::string::npos) << c[0] << "\n" << r.out << r.err;
        if (r.status != 0) {
            EXPECT_EQ(r.out, "") << c[0];
        }
    }
}

TEST(Tool, ByteStringsAreHexWithSpacesBetweenBytes) {
    ToolDir dir;
    run_cases(dir, {
        {"--simulate hex 1A2b", 0, "1A 2B\n", ""},
        {"--simulate hex '1A 2B'", 0, "1A 2B\n", ""},
        {"--simulate hex XY", 2, "", "'X' at position 1 is not a hex digit"},
        {"--simulate hex '1 A2B'", 2, "", "a space splits a byte at position 2"},
        {"--simulate hex 1A2", 2, "", "an odd number of hex digits (3)"},
        {"--simulate hex 0x1F", 2, "", "'x' at position 2"},
        {"--simulate apdu '00 A4 04 0C 08 F0 71 69 72 2E 41 50 50' --poweron", 0, "reply: 90 00", ""},
        {"--simulate apdu 00A4G0", 2, "", "APDU 1: 'G' at position 5 is not a hex digit"},
        {"--simulate stripe 0102", 2, "", "SETTINGS: takes 11 bytes, not 2"},
        {"--simulate stripe 0102040810204080030000", 0, "magnetic-stripe settings sent", ""},
        {"--simulate stripe 0102040810204080000000", 2, "", "settings byte 8 must not be zero"},
        {"--simulate m1-read 4 --key A:FFFFFFFFFFF", 2, "", "--key: a key is 12 hex digits"},
        {"--simulate m1-read 4 --key C:FFFFFFFFFFFF", 2, "", "--key: takes A:KEY or B:KEY"},
    });
    // Text the library's digit array cannot hold is refused, not cut.
    const auto r = dir.run("--simulate hex " + std::string(1024, 'A'));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("(-50)"), std::string::npos) << r.err;
}

TEST(Tool, CommandLineRangesHelpAndExitStatuses) {
    ToolDir dir;
    run_cases(dir, {
        // global options anywhere on the line
        {"m1-read 4 --simulate --key A:FFFFFFFFFFFF", 0, "block 4: 00", ""},
        {"version --port 0x64 --simulate", 0, "text:    QIR-SIM V1.0", ""},
        {"--simulate --port 101 version", 3, "", "opening the reader on port 101: no reader there"},
        {"--port 99 version", 2, "", "--port: '99' is out of range 100..199"},
        {"--port 200 --simulate version", 2, "", "out of range 100..199"},
        // the tool's own range checks, before the library is called
        {"--simulate led 3 0 5", 2, "", "LED1: '3' is out of range 0..2"},
        {"--simulate led 1 1 5", 0, "LEDs set", ""},
        {"--simulate poweron 32", 2, "", "SLOT: '32' is out of range 0..31"},
        {"--simulate ic-type 1 10", 2, "", "TYPE: '10' is out of range 0..9"},
        {"--simulate m1-trailer 40 A0A1A2A3A4A5 FF0780 69 B0B1B2B3B4B5", 2, "", "SECTOR: '40' is out of range 0..39"},
        // errors that name the step
        {"--simulate m1-read 4 --key A:FFFFFFFFFF00", 1, "",
         "authenticating sector 1 with key A: the reader refused the command (100)"},
        {"--simulate m1-read 4", 1, "", "reading block 4: the reader refused the command (100)"},
        {"--simulate m1-value read 4 --key A:FFFFFFFFFFFF", 1, "", "reading the value of block 4"},
        // usage, help, version
        {"--simulate frobnicate", 2, "", "frobnicate"},
        {"--simulate m1", 2, "", "m1 takes a subcommand (see qir m1 --help)"},
        {"--simulate", 2, "", "no command given"},
        {"--card x.mfd version", 2, "", "--card needs --simulate"},
        {"--help", 0, "Exit status:\n  0  success", ""},
        {"m1 dump --help", 0, "--partial", ""},
        {"m1-read --help", 0, "--key", ""},
        {"--version", 0, "library: libqir 2.0.0.1 (dll_V2.0.0.1)", ""},
        {"--version --simulate", 0, "qir 2.0.0.1\nlibrary: libqir_sim 2.0.0.1 (dll_V2.0.0.1)\n", ""},
        {"--simulate version extra", 2, "", "extra"},
        {"--simulate dllver", 0, "dll_V2.0.0.1", ""},
        {"--simulate reset", 0, "reader reset\n", ""},
        {"--simulate list", 0, "port 100: 1212:1212 answering\n  path:   sim:usb-1/reader0\n  node:   -\n  serial: SIM0001\n", ""},
    });
    // No arguments: the usage on standard error, nothing on standard output.
    const auto r = dir.run("");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: qir"), std::string::npos) << r.err;
}

// A refusal or a mistake says what to do next.
TEST(Tool, MessagesSayWhatToDo) {
    ToolDir dir;
    write_text(dir / "nul-keys.txt", std::string("FFFFFFFFFFFF\nFFFF\0FF\x1b" "FFFFFF\n", 22));
    run_cases(dir, {
        {"--simulate m1-read 4", 1, "",
         "reading block 4: the reader refused the command (100). Blocks need an authentication to their sector first: "
         "give --key A|B:KEY (or --key-file, QIR_KEY), or run m1-auth before it in a session"},
        {"--simulate m1-value inc 5 1", 1, "", "give --key A|B:KEY"},
        {"--simulate m1-read 100 --key A:FFFFFFFFFFFF", 2, "",
         "block 100 is beyond the 1K card in the field: its blocks are 0..63"},
        {"--simulate apdu 00A4040C08F07169722E415050", 1, "",
         "sending APDU 1: the reader refused the command (100). Is the card powered? --poweron powers it first"},
        {"--simulate apdu --slot 255 00A4040000", 1, "", "--rf activates it first"},
        {"--simulate --port 101 version", 3, "",
         "no reader there: port number or reader index out of range (-34). qir list shows the readers found; a reader "
         "listed but not answering may need the udev rule 70-qir.rules; --simulate uses the simulated reader instead"},
        {"frobnicate", 2, "", "unknown command 'frobnicate' (qir --help lists the commands)"},
        {"--simulate m1 keys --keys nul-keys.txt", 2, "",
         "nul-keys.txt:2: a key is 12 hex digits: '\\x00' at position 5 is not a hex digit"},
    });
    // qir list with no reader: status 3 (the real library; this machine has
    // no reader attached, or the case says what it found).
    const auto r = dir.run("--json list");
    const auto j = nlohmann::json::parse(r.out);
    if (j["readers"].empty()) {
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("no reader found"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// The shell: help, unknown commands, and the end-of-session line.
TEST(Tool, ShellHelpUnknownCommandsAndTheFailedLines) {
    ToolDir dir;
    const auto r = dir.run("--simulate shell --keep-going",
                           "help\nhelp m1-read\nfrobnicate\nm1-value read 5 --key A:FFFFFFFFFFFF\nm1-read 8\n");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("Subcommands:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Usage: m1-read [OPTIONS] BLOCK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("block 5: value 100"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("stdin:3: unknown command 'frobnicate' (help lists the commands)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qir: the session ended; 2 lines failed: stdin:3, stdin:5"), std::string::npos) << r.err;
}

TEST(Tool, AFailedWriteToStandardOutputIsAnError) {
    ToolDir dir;
    for (const char* args : {"--simulate m1-read 4 --key A:FFFFFFFFFFFF", "--simulate --json version", "--help"}) {
        const auto r = dir.run(args, "", "/dev/full");
        EXPECT_EQ(r.status, 5) << args << "\n" << r.err;
    }
    const auto r = dir.run("--simulate m1-read 4 --key A:FFFFFFFFFFFF", "", "/dev/full");
    EXPECT_NE(r.err.find("writing to standard output: No space left on device"), std::string::npos) << r.err;
}

TEST(Tool, JsonGivesOneDocumentForSuccessAndFailure) {
    ToolDir dir;
    using nlohmann::json;
    auto r = dir.run("--simulate --json m1-read 4 --key A:FFFFFFFFFFFF");
    EXPECT_EQ(r.status, 0);
    json j = json::parse(r.out);
    EXPECT_EQ(j["command"], "m1-read");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["block"], 4);
    EXPECT_EQ(j["data"], "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

    r = dir.run("m1-value read 5 --json --simulate --key A:FFFFFFFFFFFF");
    EXPECT_EQ(json::parse(r.out)["value"], 100);

    r = dir.run("--simulate --json m1-read 8");
    EXPECT_EQ(r.status, 1);
    j = json::parse(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit"], 1);
    EXPECT_EQ(j["error"]["code"], 100);
    EXPECT_EQ(j["error"]["name"], "QIR_READER_REFUSED");
    EXPECT_EQ(j["error"]["text"], "the reader refused the command");
    EXPECT_EQ(j["error"]["message"].get<std::string>().rfind("reading block 8: the reader refused the command (100). ", 0),
              0u);

    r = dir.run("--json --port 99 version");
    EXPECT_EQ(r.status, 2);
    j = json::parse(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit"], 2);

    r = dir.run("--json --simulate list");
    j = json::parse(r.out);
    ASSERT_EQ(j["readers"].size(), 1u) << r.out;
    EXPECT_EQ(j["readers"][0]["port"], 100);
    EXPECT_EQ(j["readers"][0]["answers"], true);
    EXPECT_EQ(j["readers"][0]["vendor_id"], 0x1212);  // numbers as numbers
    EXPECT_EQ(j["readers"][0]["product_id"], 0x1212);
    EXPECT_EQ(j["readers"][0]["serial"], "SIM0001");
    EXPECT_EQ(j["readers"][0]["path"], "sim:usb-1/reader0");
    // In a session, listing leaves the session's reader usable.
    r = dir.run("--simulate run -", "m1-auth 4 A FFFFFFFFFFFF\nlist\nversion\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Tool, TraceShowsCallsWithKeysAndPasswordsMasked) {
    ToolDir dir;
    auto r = dir.run("--simulate --trace m1-read 4 --key A:A1B2C3D4E5F6");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qir trace: > kq_m1_authentication_pass 3 4 0 [** ** ** ** ** **]"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("qir trace: < 100 QIR_READER_REFUSED"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("A1"), std::string::npos) << r.err;

    r = dir.run("--simulate --trace ic-read --type 3 --pass 313233343536 1 0x120 2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kq_ic_authentication_pass 3 1 6 [** ** ** ** ** **]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qir trace: < 0 QIR_OK FF FF"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("31 32"), std::string::npos) << r.err;
    // Without --trace, nothing on standard error.
    EXPECT_EQ(dir.run("--simulate version").err, "");
}

}  // namespace
}  // namespace qir::test

// The qir tool's M1 subcommands against the simulated reader (libqir_sim,
// its sample 1K card in the field at every run: factory keys, block 5 a
// value block holding 100).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tool_run.h"

namespace qir::test {
namespace {

struct Case {
    std::string args;
    int status;  // 0 done, 1 refused by library or reader, 2 usage
    std::string shows;
};
const std::string kKey = " --key A:FFFFFFFFFFFF";

const Case kCases[] = {
    {"m1-active", 0, "answer: 5A 1C 3E 91 04 00 08 (7 bytes)"},
    {"m1-active 70000", 2, "PARAM"},
    {"m1-type 0x0A", 0, "M1 card type 10 sent"},
    {"m1-auth 4 A FFFFFFFFFFFF", 0, "authenticated to sector 1 with key A"},
    {"m1-auth 4 A FFFFFFFFFF00", 1, "authenticating sector 1 with key A: the reader refused the command (100)"},
    {"m1-auth 4 C FFFFFFFFFFFF", 2, "TYPE: C not in {A,B,a,b}"},
    {"m1-auth 4 A FFFF", 2, "KEY: a key is 12 hex digits (4 digits)"},
    {"m1-read 4", 1, "reading block 4: the reader refused"},  // a fresh card, not authenticated
    {"m1-read 4" + kKey, 0, "block 4: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"m1-read 7" + kKey, 0, "block 7: 00 00 00 00 00 00 FF 07 80 69 FF FF FF FF FF FF"},
    {"m1-read 8 --key A:FFFFFFFFFFFG", 2, "--key"},
    {"m1-write 6 000102030405060708090A0B0C0D0E0F" + kKey, 0, "block 6 written"},
    {"m1-write 7 000102030405060708090A0B0C0D0E0F" + kKey, 2, "sector trailer"},
    {"m1-write 5 0001" + kKey, 2, "DATA: takes 16 bytes, not 2"},
    {"m1-value write 4 -7" + kKey, 0, "block 4: value -7 written"},
    {"m1-value read 4" + kKey, 1, "reading the value of block 4: the reader refused"},  // zeros are no value
    {"m1-value read 5" + kKey, 0, "block 5: value 100"},
    {"m1-value inc 5 0x10" + kKey, 0, "block 5: incremented by 16"},
    {"m1-value dec 5 3" + kKey, 0, "block 5: decremented by 3"},
    {"m1-value read 5 1" + kKey, 2, "m1-value read takes BLOCK only"},
    {"m1-value write 5" + kKey, 2, "m1-value write takes BLOCK N"},
    {"m1-value inc 4 5" + kKey, 1, "incrementing block 4: the reader refused"},
    {"m1-value dec 4 5" + kKey, 1, "decrementing block 4: the reader refused"},
    {"m1-value inc 4 16777216" + kKey, 2, "0xFFFFFF"},
    {"m1-value add 4 1" + kKey, 2, "OP: add not in {read,write,inc,dec}"},
    {"m1-trailer 1 A0A1A2A3A4A5 08778F 69 B0B1B2B3B4B5" + kKey, 0, "trailer of sector 1 written"},
    {"m1-trailer 1 A0A1A2A3A4A5 FF0781 69 B0B1B2B3B4B5" + kKey, 2,
     "sector 1: access bytes FF 07 81 are not self-consistent (a card would lock the sector for good): blocks 4 5 6 7 "
     "(the trailer) would be unwritable with every key, for good. Nothing sent (--force"},
    {"m1-trailer 1 FFFFFFFFFFFF 778788 69 FFFFFFFFFFFF" + kKey, 2,
     "sector 1: access bytes 77 87 88 leave no key that may change them again: blocks 7 (the trailer's access "
     "bytes) would be unwritable"},
    {"m1-trailer 1 FFFFFFFFFFFF FF0F00 69 FFFFFFFFFFFF" + kKey, 2, "blocks 7 (the trailer's access bytes)"},
    {"m1-trailer 35 FFFFFFFFFFFF 00F0FF 69 FFFFFFFFFFFF" + kKey, 2,
     "blocks 176 177 178 179 180 181 182 183 184 185 186 187 188 189 190 191 (the trailer's"},
    {"m1-trailer 1 FFFFFFFFFFFF 778788 69 FFFFFFFFFFFF --force" + kKey, 0, "trailer of sector 1 written"},
    {"m1-trailer 1 A0A1A2A3A4A5 FF0781 69 B0B1B2B3B4B5 --force" + kKey, 1, "writing the trailer of sector 1: the reader refused"},
    {"m1-trailer 40 A0A1A2A3A4A5 FF0780 69 B0B1B2B3B4B5" + kKey, 2, "0..39"},
    {"m1-trailer 1 A0A1A2A3A4 FF0780 69 B0B1B2B3B4B5" + kKey, 2, "KEY_A: a key is 12 hex digits (10 digits)"},
};

// Each run its own test, so that the runs go side by side.
class M1Cli : public ::testing::TestWithParam<Case> {};

TEST_P(M1Cli, AgainstTheSimulatedCard) {
    const Case& c = GetParam();
    const ToolRun r = run_tool("--simulate " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
}
void PrintTo(const Case& c, std::ostream* os) { *os << c.args; }
INSTANTIATE_TEST_SUITE_P(Subcommands, M1Cli, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             // The subcommand and the case's place: "m1_read_8".
                             std::string name = p.param.args.substr(0, p.param.args.find(' '));
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name + "_" + std::to_string(p.index);
                         });

}  // namespace
}  // namespace qir::test

// The example script shipped with the tool (tools/qir/examples/script.qir)
// runs over the simulated reader: every line of it, in order, with the
// results its comments promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using nlohmann::json;
using qir::test::ToolDir;

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    return first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The command lines of a script as the tool takes them: comments cut, blank
// lines skipped.
std::vector<std::string> command_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (auto command = trimmed(line.substr(0, line.find('#'))); !command.empty()) lines.push_back(command);
    return lines;
}

// Hex bytes with or without blanks between them, as one string.
std::string hex(const json& value) {
    std::string s = value.get<std::string>();
    s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; }), s.end());
    return s;
}

const json* find(const json& commands, const std::string& line, int nth = 1) {
    for (const auto& c : commands)
        if (trimmed(c.value("line", "")) == line && --nth == 0) return &c;
    return nullptr;
}

TEST(ExampleScript, EveryLineRunsOverTheSimulatedReader) {
    const auto lines = command_lines(QIR_EXAMPLE_SCRIPT);
    ASSERT_GE(lines.size(), 10u) << QIR_EXAMPLE_SCRIPT;
    ToolDir dir;
    auto r = dir.run(std::string("--simulate --json run ") + QIR_EXAMPLE_SCRIPT);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["ok"], true);
    const json& commands = j["commands"];
    ASSERT_EQ(commands.size(), lines.size()) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(trimmed(commands[i].value("line", "")), lines[i]);
        EXPECT_EQ(commands[i].value("ok", false), true) << lines[i];
    }
    const json* apdu = find(commands, "apdu 00A4040C08F07169722E415050");
    ASSERT_NE(apdu, nullptr);
    ASSERT_EQ(apdu->at("replies").size(), 1u);
    EXPECT_EQ(hex(apdu->at("replies")[0]), "9000");
    const json* block = find(commands, "m1-read 4");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(hex(block->at("data")), "00112233445566778899AABBCCDDEEFF");
    const json* before = find(commands, "m1-value read 5");
    const json* after = find(commands, "m1-value read 5", 2);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->at("value"), 100);
    EXPECT_EQ(after->at("value"), 101);

    // As text, and with the M1 card kept in a state file from one run to the next.
    r = dir.run(std::string("--simulate=card.mfd run ") + QIR_EXAMPLE_SCRIPT);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("block 5: value 101"), std::string::npos) << r.out;
    r = dir.run(std::string("--simulate=card.mfd run ") + QIR_EXAMPLE_SCRIPT);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("block 5: value 102"), std::string::npos) << r.out;
}

}  // namespace

// qir_capture_messages FILE: the messages of the reader in a capture, as
// the library's own reassembly makes them, one a line: "request" or
// "answer", a tab, the bytes in lower-case hex (as tshark prints bytes).
// The dissector's test compares its decoding with this.
#include <cstdio>
#include <string>

#include "capture/session.h"
#include "link/reassembly.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qir_capture_messages FILE\n");
        return 2;
    }
    qir::capture::Session session;
    std::string error;
    if (!qir::capture::read_session(argv[1], session, error)) {
        std::fprintf(stderr, "qir_capture_messages: %s\n", error.c_str());
        return 1;
    }
    qir::link::Reassembly requests, answers;
    for (const auto& r : session.reports) {
        std::uint8_t report[qir::link::FrameLayout::report_length] = {};
        std::copy(r.bytes.begin(), r.bytes.end(), report + 1);
        if (r.failed) continue;  // never reached the reader
        auto& reassembly = r.request ? requests : answers;
        if (reassembly.take(report) != qir::link::Reassembly::Step::complete) continue;
        const auto m = reassembly.message();
        std::printf("%s\t", r.request ? "request" : "answer");
        for (std::size_t i = 0; i < m.length; ++i) std::printf("%02x", m.bytes[i]);
        std::printf("\n");
    }
    return 0;
}

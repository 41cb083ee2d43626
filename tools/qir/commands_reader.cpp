// Subcommands that address the reader itself.
#include <cstring>

#include "cli.h"

namespace qir::tool {

namespace {

int version(Session& s, const Args& args) {
    if (!args.empty()) return usage_error("version takes no arguments");
    if (!s.open()) return kExitFailed;
    std::uint8_t data[QIR_MAX_DATA];
    std::memset(data, 0, sizeof data);  // no count comes back: the data end at the first 0
    const int r = s.check("kq_getver", s.api().kq_getver(s.handle(), data));
    if (r != kExitOk) return r;
    std::size_t n = 0;
    while (n < sizeof data && data[n] != 0) ++n;
    std::printf("version: %s\ntext:    %s\n", to_hex(data, n).c_str(), to_text(data, n).c_str());
    return kExitOk;
}

int list(Session& s, const Args& args) {
    if (!args.empty()) return usage_error("list takes no arguments");
    Api& api = s.api();
    int found = 0;
    for (int port = QIR_PORT_FIRST; port <= QIR_PORT_LAST; ++port) {
        const std::int32_t r = api.kq_init(port);
        if (r == QIR_E_RANGE) break;  // past the last reader found
        if (r == QIR_E_NO_READER && port == QIR_PORT_FIRST && found == 0) {
            std::printf("no reader found (or the reader on port %d refuses)\n", port);
            return kExitOk;
        }
        ++found;
        if (r >= 0) {
            std::printf("port %d: reader answering (handle %d)\n", port, r);
            api.kq_exit(r);
        } else {
            std::printf("port %d: reader not answering: %s (%d)\n", port, qir_strerror(r), r);
        }
    }
    return kExitOk;
}

}  // namespace

void add_reader_commands(std::vector<Subcommand>& table) {
    table.push_back({"list", "", "the readers found, by port", list});
    table.push_back({"version", "", "the reader's version data, as hex and text", version});
}

}  // namespace qir::tool

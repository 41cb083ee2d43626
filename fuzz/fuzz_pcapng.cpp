// libFuzzer: the capture reader on arbitrary bytes, the pcapng blocks and the
// session taken out of them. It must never read past the input; an error
// always names a block offset inside the input, and a session it accepts
// holds at least one report.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/pcapng.h"
#include "capture/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qir::capture::PcapngReader reader;
    reader.open_memory({data, size}, "f");
    qir::capture::UsbmonPacket packet;
    std::uint64_t last = 0;
    while (reader.next(packet)) {
        if (packet.block_offset >= size || (reader.packets() > 1 && packet.block_offset <= last)) std::abort();
        last = packet.block_offset;
    }
    const std::string& error = reader.error();
    if (error.rfind("f: offset ", 0) != 0 && !error.empty()) std::abort();
    if (!error.empty() && std::stoull(error.substr(10)) > size) std::abort();

    qir::capture::Session session;
    std::string session_error;
    const bool ok = qir::capture::read_session({data, size}, session, session_error);
    if (ok == session.reports.empty() || ok != session_error.empty()) std::abort();
    return 0;
}

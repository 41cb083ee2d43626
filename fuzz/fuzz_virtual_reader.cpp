// libFuzzer: the virtual reader's handling of uhid events, and through it
// the simulated reader's request reassembly and answers, on event streams
// made from the input. Whatever the events, every input report the model
// gives back must be a well-formed frame, and a reply only answers a
// feature-report request.
#include <linux/uhid.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "standard_reader.h"
#include "uhid/virtual_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qir::sim;
    auto model = make_standard_reader();
    auto event = std::make_unique<uhid_event>();
    auto reply = std::make_unique<uhid_event>();
    Clock::time_point now{};
    // Each event: type, a length for short reads (0: the whole event), the
    // output report's size field (2 bytes), a count of data bytes, the data.
    std::size_t at = 0;
    while (at + 5 <= size) {
        std::memset(event.get(), 0, sizeof *event);
        event->type = data[at] % 16;
        const std::size_t read = data[at + 1] == 0 ? sizeof *event : data[at + 1];
        const std::uint16_t out_size = static_cast<std::uint16_t>(data[at + 2] | data[at + 3] << 8);
        const std::size_t n = std::min<std::size_t>(data[at + 4], size - at - 5);
        at += 5;
        switch (event->type) {
        case UHID_OUTPUT:
            std::memcpy(event->u.output.data, data + at, n);
            event->u.output.size = out_size;
            break;
        case UHID_GET_REPORT:
        case UHID_SET_REPORT:
            std::memcpy(&event->u, data + at, std::min<std::size_t>(n, sizeof event->u));
            break;
        default: break;
        }
        at += n;
        const bool answer = handle_uhid_event(*model, *event, read, now, *reply);
        if (answer && reply->type != UHID_GET_REPORT_REPLY && reply->type != UHID_SET_REPORT_REPLY)
            std::abort();
        if (answer && event->type != UHID_GET_REPORT && event->type != UHID_SET_REPORT) std::abort();
        now += std::chrono::milliseconds(10);
        Report report;
        while (model->pop_input(now + std::chrono::hours(1), report)) {
            const std::size_t len = report[3];
            if (report[1] != 0x02 || len > 59 || report[5 + len] != 0x03) std::abort();
            std::uint8_t x = 0;
            for (std::size_t i = 0; i < len; ++i) x = static_cast<std::uint8_t>(x ^ report[4 + i]);
            if (x != report[4 + len]) std::abort();
        }
    }
    if (model->requests().size() > ReaderModel::kRecordedRequests) std::abort();
    return 0;
}

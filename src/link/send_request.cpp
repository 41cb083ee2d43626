// send_request: the request cut into frames of at most 59 payload bytes, one
// output report each, written synchronously to the slot's write channel. A
// failed write reopens both channels of the slot and sends the whole request
// again from its first frame, once.
//
// Why the whole request: a write fails when the device went away (a replug,
// a reader that lost power), and a reader that comes back has lost the
// frames it was collecting. Frames sent after the reopen alone would reach
// it as a request of their own (the tail of a long write, or two bytes that
// happen to be another command) and be answered as such.
#include <algorithm>

#include "link/link.h"
#include "util/wipe.h"

namespace qir::link {

bool Link::write_frame(int device_index, const std::uint8_t* report, std::size_t length) {
    return platform_.write_report(table_.write_channel(device_index), report, length);
}

int Link::send_request(const std::uint8_t* request, int length, int device_index) {
    std::lock_guard lock(exchange_lock_);
    return send_locked(request, length, device_index);
}

int Link::send_locked(const std::uint8_t* request, int length, int device_index) {
    if (device_index < 0 || device_index > table_.count() - 1) return -34;
    io_device_.store(device_index, std::memory_order_release);

    const std::size_t report_length =
        std::min<std::size_t>(table_.caps().output_report_length.load(), kMaxReportLength);
    const std::size_t frame_room = std::max(report_length, FrameLayout::report_length);
    const std::size_t total = length > 0 ? static_cast<std::size_t>(length) : 0;
    std::size_t offset = 0;
    bool reopened = false;
    int result = 0;
    for (;;) {
        const std::size_t remaining = total - offset;
        const std::size_t n = std::min(remaining, FrameLayout::max_payload);
        const bool last = remaining <= FrameLayout::max_payload;
        build_frame(request + offset, n, !last, output_.data(), frame_room);
        if (!write_frame(device_index, output_.data(), report_length)) {
            // One reopen per request: a second failure, in any frame, ends it.
            if (reopened) {
                result = -65;
                break;
            }
            // Under the exchange lock: nothing reads either channel meanwhile.
            table_.reopen(device_index);
            reopened = true;
            offset = 0;
            continue;
        }
        if (last) break;
        offset += n;
    }
    // The frame may have carried a key or a password.
    util::wipe(output_.data(), frame_room);
    return result;
}

}  // namespace qir::link

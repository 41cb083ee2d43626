// A platform that writes every report the link sends and receives to a
// capture file (pcapng, the Linux USB monitor's packets: see
// capture/session.h) and otherwise passes each call to the platform it
// wraps. The libraries wrap their platform in it when QIR_CAPTURE names a
// file; QIR_CAPTURE_SECRETS=1 keeps keys and passwords in the file.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "capture/session.h"
#include "link/platform.h"

namespace qir::link {

class CapturePlatform : public Platform {
public:
    CapturePlatform(Platform& inner, capture::SessionWriter& writer) : inner_(inner), writer_(writer) {}

    bool list_interfaces(std::vector<InterfaceInfo>& out) override;
    Channel open_write(const std::string& path) override;
    Channel open_read(const std::string& path) override;
    void close_channel(Channel channel) override;
    bool write_report(Channel channel, const std::uint8_t* report, std::size_t length) override;
    ReadResult read_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                           std::chrono::milliseconds wait) override;
    void cancel_read(Channel channel) override;

private:
    Channel opened(const std::string& path, Channel channel);
    // The device address of a channel; 0 for none.
    std::uint8_t device_of(Channel channel);

    Platform& inner_;
    capture::SessionWriter& writer_;
    std::mutex mutex_;  // the two maps: channels are used on several threads
    std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> ids_;  // path -> ids listed
    std::map<Channel, std::uint8_t> devices_;
};

// `inner`, or, when the environment asks for a capture (QIR_CAPTURE=FILE),
// a CapturePlatform over it writing to FILE; never destroyed. A file that
// cannot be made is reported on stderr, and the library runs without.
Platform& with_capture(Platform& inner);

}  // namespace qir::link

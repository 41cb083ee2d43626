#include "link/capture_platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qir::link {

bool CapturePlatform::list_interfaces(std::vector<InterfaceInfo>& out) {
    if (!inner_.list_interfaces(out)) return false;
    std::lock_guard lock(mutex_);
    for (const InterfaceInfo& i : out)
        if (i.have_attributes) ids_[i.path] = {i.vendor_id, i.product_id};
    return true;
}

Channel CapturePlatform::opened(const std::string& path, Channel channel) {
    if (channel == kInvalidChannel) return channel;
    std::lock_guard lock(mutex_);
    const auto it = ids_.find(path);
    const auto ids = it != ids_.end() ? it->second : std::pair<std::uint16_t, std::uint16_t>{0, 0};
    devices_[channel] = writer_.open_device(path, ids.first, ids.second);
    return channel;
}

Channel CapturePlatform::open_write(const std::string& path) { return opened(path, inner_.open_write(path)); }
Channel CapturePlatform::open_read(const std::string& path) { return opened(path, inner_.open_read(path)); }

void CapturePlatform::close_channel(Channel channel) {
    inner_.close_channel(channel);
    std::lock_guard lock(mutex_);
    devices_.erase(channel);
}

std::uint8_t CapturePlatform::device_of(Channel channel) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(channel);
    return it == devices_.end() ? 0 : it->second;
}

bool CapturePlatform::write_report(Channel channel, const std::uint8_t* report, std::size_t length) {
    const bool written = inner_.write_report(channel, report, length);
    const std::uint8_t device = device_of(channel);
    if (device != 0 && length >= 1 + capture::kWireReport) writer_.output(device, report, written);
    return written;
}

ReadResult CapturePlatform::read_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                                        std::chrono::milliseconds wait) {
    const ReadResult result = inner_.read_report(channel, buffer, length, wait);
    if (result == ReadResult::ok && length >= 1 + capture::kWireReport) {
        const std::uint8_t device = device_of(channel);
        if (device != 0) writer_.input(device, buffer);
    }
    return result;
}

void CapturePlatform::cancel_read(Channel channel) { inner_.cancel_read(channel); }

Platform& with_capture(Platform& inner) {
    const char* path = std::getenv("QIR_CAPTURE");
    if (!path || !*path) return inner;
    const char* secrets = std::getenv("QIR_CAPTURE_SECRETS");
    const bool keep_secrets = secrets && std::strcmp(secrets, "1") == 0;
    auto* writer = new capture::SessionWriter;  // lives as long as the process
    if (!writer->open(path, keep_secrets)) {
        std::fprintf(stderr, "qir: QIR_CAPTURE: %s; the session is not captured\n",
                     writer->error().c_str());
        delete writer;
        return inner;
    }
    if (keep_secrets)
        std::fprintf(stderr,
                     "qir: warning: QIR_CAPTURE_SECRETS=1: keys and passwords go into %s in the clear\n",
                     path);
    return *new CapturePlatform(inner, *writer);
}

}  // namespace qir::link

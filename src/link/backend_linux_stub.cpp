// Placeholder backend: lists no interface, so kq_init finds no reader.
#include "link/platform.h"

namespace qir::link {
namespace {
class NoHid : public Platform {
public:
    bool list_interfaces(std::vector<InterfaceInfo>&) override { return true; }
    Channel open_write(const std::string&) override { return kInvalidChannel; }
    Channel open_read(const std::string&) override { return kInvalidChannel; }
    void close_channel(Channel) override {}
    bool write_report(Channel, const std::uint8_t*, std::size_t) override { return false; }
    ReadResult read_report(Channel, std::uint8_t*, std::size_t,
                           std::chrono::milliseconds) override {
        return ReadResult::failed;
    }
    void cancel_read(Channel) override {}
};
}  // namespace

Platform& default_platform() {
    static Platform* const platform = new NoHid;  // never destroyed, like the instance
    return *platform;
}
}  // namespace qir::link

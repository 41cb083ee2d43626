// qir-usbmon-capture: records the USB traffic of a bus to a pcapng file
// through usbmon's binary interface, as long as it runs.
//
//   qir-usbmon-capture BUS FILE
//
// BUS is the bus number (0: all buses); FILE gets one packet per URB event,
// the 64-byte header that MON_IOCX_GETX gives and the data captured with it.
// SIGINT or SIGTERM ends the capture; every packet written by then is in
// the file whole. The end-to-end run records its gadget buses with it.
// Needs usbmon loaded and root.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "capture/pcapng.h"

namespace {

// usbmon's binary interface: the kernel has no user-space header for it.
struct MonGetArg {
    void* header;  // kUsbmonHeaderLength bytes
    void* data;
    std::size_t alloc;
};
constexpr unsigned long kMonIocxGetx = _IOW(0x92, 10, MonGetArg);
constexpr std::size_t kDataBytes = 64 * 1024;

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qir-usbmon-capture BUS FILE\n");
        return 2;
    }
    char* end = nullptr;
    const long bus = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != 0 || bus < 0 || bus > 255) {
        std::fprintf(stderr, "qir-usbmon-capture: %s is not a bus number\n", argv[1]);
        return 2;
    }
    // Without SA_RESTART: a signal ends the ioctl that waits for an event.
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const std::string node = "/dev/usbmon" + std::to_string(bus);
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "qir-usbmon-capture: cannot open %s: %s (is usbmon loaded?)\n",
                     node.c_str(), std::strerror(errno));
        return 1;
    }
    qir::capture::PcapngWriter writer;
    if (!writer.open(argv[2])) {
        std::fprintf(stderr, "qir-usbmon-capture: %s\n", writer.error().c_str());
        return 1;
    }
    std::uint8_t header[qir::capture::kUsbmonHeaderLength];
    std::vector<std::uint8_t> data(kDataBytes);
    unsigned long events = 0;
    int status = 0;
    while (!stopping) {
        MonGetArg arg{header, data.data(), data.size()};
        if (::ioctl(fd, kMonIocxGetx, &arg) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "qir-usbmon-capture: %s: %s\n", node.c_str(), std::strerror(errno));
            status = 1;
            break;
        }
        const auto fields = qir::capture::decode_usbmon_header(
            std::span<const std::uint8_t, qir::capture::kUsbmonHeaderLength>(header),
            std::endian::native == std::endian::big);  // the kernel's own order
        const std::size_t captured = std::min<std::size_t>(fields.len_cap, data.size());
        if (!writer.write_event(std::span<const std::uint8_t, qir::capture::kUsbmonHeaderLength>(header),
                                std::span<const std::uint8_t>(data.data(), captured))) {
            std::fprintf(stderr, "qir-usbmon-capture: %s\n", writer.error().c_str());
            status = 1;
            break;
        }
        ++events;
    }
    ::close(fd);
    if (writer.is_open() && !writer.close()) {
        std::fprintf(stderr, "qir-usbmon-capture: %s\n", writer.error().c_str());
        status = 1;
    }
    std::fprintf(stderr, "qir-usbmon-capture: %lu events from %s in %s\n", events, node.c_str(),
                 argv[2]);
    return status;
}

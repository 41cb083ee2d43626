// The gadget's configfs tree, for a reader on controller C:
//   usb_gadget/qir-PID-N/         idVendor, idProduct, bcdUSB, UDC
//     strings/0x409/              manufacturer, product, serialnumber
//     configs/c.1/                MaxPower, strings/0x409/configuration
//     functions/hid.r0/           protocol 0, subclass 0, report_length 64,
//                                 report_desc: the reader's descriptor
//     configs/c.1/hid.r0 -> functions/hid.r0
// Reports on /dev/hidgN have no report id: what read() gives is the 64 bytes
// of one output report, what write() takes is one input report. A write
// waits until the host has polled the previous report; the reader only
// writes when poll says the function is free again, so an answer never
// overtakes another or is lost while the host is slow.
#include "gadget/usb_gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace qir::sim {
namespace {

using namespace std::chrono_literals;

bool write_file(const std::string& path, const void* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::write(fd, data, size);
    const bool ok = n == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

bool write_text(const std::string& path, const std::string& text) {
    return write_file(path, text.data(), text.size());
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

// Controllers this process has given to a gadget: a reader picks its
// controller when made and keeps it while unbound.
std::mutex claims_mutex;
std::set<std::string> claimed;

// The first controller that neither this process nor another gadget holds.
std::string free_controller() {
    std::set<std::string> busy = claimed;
    if (DIR* d = opendir(kGadgetRoot)) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') busy.insert(read_line(std::string(kGadgetRoot) + "/" + e->d_name + "/UDC"));
        closedir(d);
    }
    std::set<std::string> all;
    if (DIR* d = opendir("/sys/class/udc")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') all.insert(e->d_name);
        closedir(d);
    }
    for (const std::string& udc : all)
        if (!busy.count(udc)) return udc;
    return {};
}

class GadgetTransport final : public ReaderTransport {
public:
    GadgetTransport(const VirtualReaderOptions& options, std::string udc, std::string dir)
        : options_(options), udc_(std::move(udc)), dir_(std::move(dir)) {}

    ~GadgetTransport() override {
        unplug();
        // Every step may find its part missing when making it failed halfway.
        ::unlink((dir_ + "/configs/c.1/hid.r0").c_str());
        ::rmdir((dir_ + "/configs/c.1/strings/0x409").c_str());
        ::rmdir((dir_ + "/configs/c.1").c_str());
        ::rmdir((dir_ + "/functions/hid.r0").c_str());
        ::rmdir((dir_ + "/strings/0x409").c_str());
        ::rmdir(dir_.c_str());
        std::lock_guard lock(claims_mutex);
        claimed.erase(udc_);
    }

    // Lays out the gadget; false, with the reason, when configfs refuses.
    bool make(std::string& error) {
        const auto descriptor = virtual_reader_descriptor(options_.usage_page);
        const std::string function = dir_ + "/functions/hid.r0";
        // In order, up to the first that fails.
        const auto step = [&](bool ok, const char* what) {
            if (!ok)
                error = "cannot make " + std::string(what) + " of gadget " + dir_ + ": " +
                        std::strerror(errno);
            return ok;
        };
        const std::string strings = dir_ + "/strings/0x409", config = dir_ + "/configs/c.1";
        return step(::mkdir(dir_.c_str(), 0755) == 0, "the gadget") &&
               step(write_text(dir_ + "/idVendor", hex(options_.vendor_id)), "idVendor") &&
               step(write_text(dir_ + "/idProduct", hex(options_.product_id)), "idProduct") &&
               step(write_text(dir_ + "/bcdUSB", "0x0200"), "bcdUSB") &&
               step(::mkdir(strings.c_str(), 0755) == 0, "the strings") &&
               step(write_text(strings + "/manufacturer", "qir"), "manufacturer") &&
               step(write_text(strings + "/product", options_.name), "product") &&
               step(options_.uniq.empty() || write_text(strings + "/serialnumber", options_.uniq),
                    "serialnumber") &&
               step(::mkdir(config.c_str(), 0755) == 0, "the configuration") &&
               step(::mkdir((config + "/strings/0x409").c_str(), 0755) == 0,
                    "the configuration's strings") &&
               step(write_text(config + "/strings/0x409/configuration", "reader"),
                    "configuration") &&
               step(write_text(config + "/MaxPower", "100"), "MaxPower") &&
               step(::mkdir(function.c_str(), 0755) == 0, "the HID function (is usb_f_hid loaded?)") &&
               step(write_text(function + "/protocol", "0"), "protocol") &&
               step(write_text(function + "/subclass", "0"), "subclass") &&
               step(write_text(function + "/report_length", std::to_string(kWireReportBytes)),
                    "report_length") &&
               step(write_file(function + "/report_desc", descriptor.data(), descriptor.size()),
                    "report_desc") &&
               step(::symlink(function.c_str(), (config + "/hid.r0").c_str()) == 0,
                    "the function's link");
    }

    bool plug() override {
        if (!write_text(dir_ + "/UDC", udc_)) return false;
        // The function's character device appears once the gadget is bound.
        const std::string dev = read_line(dir_ + "/functions/hid.r0/dev");
        char target[256] = {};
        const ssize_t n =
            ::readlink(("/sys/dev/char/" + dev).c_str(), target, sizeof target - 1);
        if (dev.empty() || n <= 0) return fail_plug();
        const char* name = std::strrchr(target, '/');
        const std::string node = std::string("/dev/") + (name ? name + 1 : target);
        for (int tries = 0; fd_ < 0 && tries < 200; ++tries) {
            fd_ = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) std::this_thread::sleep_for(5ms);  // devtmpfs adds it shortly
        }
        return fd_ >= 0 || fail_plug();
    }

    void unplug() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        write_text(dir_ + "/UDC", "\n");
    }

    int descriptor() const override { return fd_; }

    bool can_send() override {
        pollfd p{fd_, POLLOUT, 0};
        return fd_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
    }

    void receive(ReaderModel& model, Clock::time_point now) override {
        // Each read is one output report; the model takes the report id in front.
        Report report{};
        for (;;) {
            const ssize_t n = ::read(fd_, report.data() + 1, kWireReportBytes);
            if (n <= 0) return;
            model.take_output_report(report.data(), static_cast<std::size_t>(n) + 1, now);
        }
    }

    bool send_input(const std::uint8_t* report) override {
        for (;;) {
            const ssize_t n = ::write(fd_, report, kWireReportBytes);
            if (n == static_cast<ssize_t>(kWireReportBytes)) return true;
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }

    std::string path() const override { return gadget_interface_path(udc_, options_.uniq); }

private:
    bool fail_plug() {
        unplug();
        return false;
    }

    const VirtualReaderOptions options_;
    const std::string udc_, dir_;
    int fd_ = -1;
};

}  // namespace

std::string gadget_interface_path(const std::string& udc, const std::string& serial) {
    std::string bus = udc;
    if (bus.rfind("dummy_udc.", 0) == 0) bus.replace(0, 9, "dummy_hcd");
    std::string path = "usb-" + bus + "-1/input0";
    if (!serial.empty()) path += "#" + serial;
    return path;
}

std::unique_ptr<ReaderTransport> make_gadget_transport(const VirtualReaderOptions& options,
                                                       std::string& error) {
    struct stat st{};
    if (::stat(kGadgetRoot, &st) != 0) {
        error = std::string("no ") + kGadgetRoot +
                " (is libcomposite loaded and configfs mounted on /sys/kernel/config?)";
        return nullptr;
    }
    std::string udc, dir;
    {
        std::lock_guard lock(claims_mutex);
        udc = options.udc.empty() ? free_controller() : options.udc;
        if (udc.empty() || claimed.count(udc)) {
            error = udc.empty() ? "no free USB device controller in /sys/class/udc (is dummy_hcd "
                                  "loaded, with num= as many as readers?)"
                                : "controller " + udc + " already has a reader";
            return nullptr;
        }
        claimed.insert(udc);
        static unsigned made = 0;
        dir = std::string(kGadgetRoot) + "/qir-" + std::to_string(::getpid()) + "-" +
              std::to_string(++made);
    }
    auto transport = std::make_unique<GadgetTransport>(options, udc, dir);
    if (!transport->make(error)) return nullptr;  // the destructor takes away what was made
    return transport;
}

}  // namespace qir::sim

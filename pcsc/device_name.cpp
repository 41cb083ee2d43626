#include "device_name.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <fstream>


namespace qir::pcsc {

namespace {

// The fields of `text` between `separator`s.
std::vector<std::string_view> fields(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

template <class T>
bool number(std::string_view text, T& value, int base = 10) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    return !text.empty() && ec == std::errc{} && ptr == end;
}

bool read_number(const std::string& path, unsigned& value, int base) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) return false;
    return number(std::string_view(text), value, base);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string_view n(e->d_name);
            if (n != "." && n != "..") names.emplace_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::optional<UsbDeviceName> parse_usb_device_name(std::string_view name) {
    if (name.substr(0, 4) != "usb:") return std::nullopt;
    const auto parts = fields(name.substr(4), ':');
    const auto ids = fields(parts[0], '/');
    UsbDeviceName out;
    if (ids.size() != 2 || ids[0].size() != 4 || ids[1].size() != 4 ||
        !number(ids[0], out.vendor_id, 16) || !number(ids[1], out.product_id, 16))
        return std::nullopt;
    if (parts.size() == 4 && parts[1] == "libudev") {
        // libudev:IF:/dev/bus/usb/BUS/ADDRESS
        const auto path = fields(parts[3], '/');
        out.located = path.size() >= 2 && number(parts[2], out.interface) &&
                      number(path[path.size() - 2], out.bus) && number(path.back(), out.address);
    } else if (parts.size() == 5 && parts[1] == "libusb-1.0") {
        out.located = number(parts[2], out.bus) && number(parts[3], out.address) &&
                      number(parts[4], out.interface);
    }
    // Any other scheme: only the ids are understood.
    return out;
}

std::vector<std::string> hidraw_nodes(const SysfsLocations& where, unsigned bus, unsigned address,
                                      unsigned interface) {
    std::vector<std::string> nodes;
    for (const std::string& device : entries(where.usb_devices)) {
        const std::string dir = where.usb_devices + "/" + device;
        unsigned b = 0, a = 0;
        if (!read_number(dir + "/busnum", b, 10) || !read_number(dir + "/devnum", a, 10) ||
            b != bus || a != address)
            continue;
        // The interfaces are the device's children named "<device>:<config>.<n>".
        for (const std::string& child : entries(dir)) {
            unsigned n = 0;
            const std::string intf = dir + "/" + child;
            if (child.rfind(device + ":", 0) != 0 ||
                !read_number(intf + "/bInterfaceNumber", n, 16) || n != interface)
                continue;
            // Under the interface: the HID device, and under it its hidraw node.
            for (const std::string& hid : entries(intf))
                for (const std::string& node : entries(intf + "/" + hid + "/hidraw"))
                    if (node.rfind("hidraw", 0) == 0) nodes.push_back(where.dev_dir + "/" + node);
        }
    }
    return nodes;
}

int reader_port(std::span<const qir_reader_info> readers, std::string_view device_name,
                const SysfsLocations& where, std::span<const int> in_use) {
    const auto find = [&](auto&& match) {
        for (const qir_reader_info& r : readers)
            if (r.port != 0 && match(r)) return static_cast<int>(r.port);
        return 0;
    };
    if (const auto usb = parse_usb_device_name(device_name)) {
        if (usb->vendor_id != kReaderUsbId || usb->product_id != kReaderUsbId) return 0;
        if (!usb->located) {
            return find([&](const qir_reader_info& r) {
                return std::find(in_use.begin(), in_use.end(), r.port) == in_use.end();
            });
        }
        const auto nodes = hidraw_nodes(where, usb->bus, usb->address, usb->interface);
        return find([&](const qir_reader_info& r) {
            return r.node[0] != 0 && std::find(nodes.begin(), nodes.end(), r.node) != nodes.end();
        });
    }
    // A fixed setup: the hidraw node or the library's interface path.
    return find([&](const qir_reader_info& r) {
        return device_name == r.path || (r.node[0] != 0 && device_name == r.node);
    });
}

}  // namespace qir::pcsc

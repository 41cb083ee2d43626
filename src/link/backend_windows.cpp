// The Windows backend: SetupAPI walks the present HID device interfaces,
// HID.DLL reads ids and capabilities through a probe handle, and channels
// are file handles on the interface path.
//
// A read channel carries two events of its own: the completion event of its
// overlapped read, and an auto-reset cancel event that cancel_read sets. A
// read waits for either; a cancel or the end of the wait stops the read with
// CancelIoEx and waits for it to end (GetOverlappedResult), so the caller's
// buffer is never written after read_report returned. A read that completed
// all the same hands its report over. A cancel that finds no read pending
// stays set and ends the next read at once.
//
// The HID class driver delivers each input report with its report id first
// (0 for this reader) and as many bytes as InputReportByteLength, which is
// what the link expects; shorter reports are zero-filled.
#include "link/backend_windows.h"

// clang-format off
#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>
extern "C" {  // mingw-w64's HID header declares no C linkage of its own
#include <hidsdi.h>
}
// clang-format on

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qir::link {
namespace {

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Closes a handle when it goes out of scope.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

Channel channel_of(HANDLE handle) {
    // Kernel handles are small multiples of 4; one that does not fit the
    // 31 bits of a reader handle cannot serve as one.
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    if (handle == INVALID_HANDLE_VALUE || value <= 0 || value > INT32_MAX) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        return kInvalidChannel;
    }
    return static_cast<Channel>(value);
}

HANDLE handle_of(Channel channel) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(channel));
}

HANDLE open_file(const std::string& interface_path, DWORD access, DWORD flags) {
    return CreateFileA(interface_path.c_str(), access, kShareReadWrite, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

bool is_interface_path(const std::string& path) {
    return path.rfind("\\\\?\\", 0) == 0 || path.rfind("\\\\.\\", 0) == 0;
}

// The device interface path of one member of the list, and its device node.
bool interface_detail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& member, std::string& path,
                      DEVINST& node) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &member, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return false;
    // DWORD-aligned storage for the variable-length record.
    std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &member, detail, size, nullptr, &device))
        return false;
    const std::size_t room = size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    path.assign(detail->DevicePath, strnlen(detail->DevicePath, room));
    node = device.DevInst;
    return !path.empty();
}

// The first of the location paths of the HID interface's parent node (the
// USB device, or the USB interface of a composite device); empty when it
// has none.
std::string parent_location(DEVINST node) {
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return {};
    ULONG type = 0, size = 0;
    const CONFIGRET probe =
        CM_Get_DevNode_Registry_PropertyA(parent, CM_DRP_LOCATION_PATHS, &type, nullptr, &size, 0);
    if ((probe != CR_BUFFER_SMALL && probe != CR_SUCCESS) || size < 2) return {};
    std::string value(size, '\0');
    if (CM_Get_DevNode_Registry_PropertyA(parent, CM_DRP_LOCATION_PATHS, &type, value.data(),
                                          &size, 0) != CR_SUCCESS)
        return {};
    value.resize(strnlen(value.c_str(), value.size()));  // the first string of the list
    return value;
}

// "HID\VID_1212&PID_1212\7&2a3f&0&0000" -> "HID\VID_1212&PID_1212".
std::string device_id(DEVINST node) {
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDA(node, id, sizeof id - 1, 0) != CR_SUCCESS) return {};
    const std::string_view text(id);
    return std::string(text.substr(0, text.rfind('\\')));
}

// The serial number string, narrowed to ASCII; empty when there is none.
std::string serial_number(HANDLE probe) {
    WCHAR wide[127] = {};  // the largest USB string descriptor holds 126 characters
    if (!HidD_GetSerialNumberString(probe, wide, sizeof wide - sizeof(WCHAR))) return {};
    std::string out;
    for (const WCHAR* c = wide; *c; ++c) out.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    return out;
}

// Ids, capabilities and serial through a probe handle without access rights.
void probe_interface(InterfaceInfo& info) {
    HandleCloser probe{open_file(info.node, 0, 0)};
    if (probe.handle == INVALID_HANDLE_VALUE) return;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (HidD_GetAttributes(probe.handle, &attributes)) {
        info.have_attributes = true;
        info.vendor_id = attributes.VendorID;
        info.product_id = attributes.ProductID;
    }
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (HidD_GetPreparsedData(probe.handle, &preparsed)) {
        HIDP_CAPS caps{};
        if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
            info.have_caps = true;
            info.usage_page = caps.UsagePage;
            info.input_report_length = caps.InputReportByteLength;
            info.output_report_length = caps.OutputReportByteLength;
        }
        HidD_FreePreparsedData(preparsed);
    }
    info.serial = serial_number(probe.handle);
}

class WindowsHid final : public Platform {
public:
    bool list_interfaces(std::vector<InterfaceInfo>& out) override {
        GUID hid_class;
        HidD_GetHidGuid(&hid_class);
        HDEVINFO set =
            SetupDiGetClassDevsA(&hid_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return false;
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA member{};
            member.cbSize = sizeof member;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid_class, index, &member)) break;
            // Every member, also past the 100 that discovery walks: it gives
            // up on a longer list itself, and a listing of the readers still
            // shows the ones it cannot reach.
            InterfaceInfo info;
            DEVINST node = 0;
            if (interface_detail(set, member, info.node, node)) {
                probe_interface(info);
                info.path = known_path(node, info);
            }
            out.push_back(std::move(info));
        }
        SetupDiDestroyDeviceInfoList(set);
        return true;
    }

    // The write channel owns the reader for this process while it is open:
    // a named mutex per device interface, created with the channel and
    // closed with it (the system closes it when the process ends). A name
    // that exists already is another process's opening of the reader.
    Channel open_write(const std::string& path) override {
        const std::string target = resolve(path);
        if (target.empty()) return kInvalidChannel;
        const HANDLE owned = CreateMutexA(nullptr, FALSE, owner_name(target).c_str());
        if (!owned) return kInvalidChannel;
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(owned);
            return kBusyChannel;
        }
        const Channel channel = channel_of(open_file(target, GENERIC_WRITE, 0));
        if (channel == kInvalidChannel) {
            CloseHandle(owned);
            return kInvalidChannel;
        }
        std::lock_guard lock(mutex_);
        owners_[channel] = Owned{owned, owner_name(target)};
        return channel;
    }

    std::int32_t owner_of(const InterfaceInfo& info) override {
        if (info.node.empty()) return 0;
        const std::string name = owner_name(info.node);
        {
            std::lock_guard lock(mutex_);
            for (const auto& entry : owners_)
                if (entry.second.name == name) return 0;  // this process's own
        }
        const HANDLE other = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
        if (!other) return 0;
        CloseHandle(other);
        return -1;  // the system does not say which process
    }

    Channel open_read(const std::string& path) override {
        const std::string target = resolve(path);
        if (target.empty()) return kInvalidChannel;
        auto reader = std::make_shared<ReadChannel>();
        reader->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        reader->cancel = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!reader->done || !reader->cancel) return kInvalidChannel;
        const Channel channel =
            channel_of(open_file(target, GENERIC_READ, FILE_FLAG_OVERLAPPED));
        if (channel == kInvalidChannel) return kInvalidChannel;
        std::lock_guard lock(mutex_);
        readers_[channel] = std::move(reader);
        return channel;
    }

    void close_channel(Channel channel) override {
        if (channel < 0) return;
        std::shared_ptr<ReadChannel> reader;
        {
            std::lock_guard lock(mutex_);
            if (auto it = readers_.find(channel); it != readers_.end()) {
                reader = std::move(it->second);
                readers_.erase(it);
            }
            if (auto it = owners_.find(channel); it != owners_.end()) {
                CloseHandle(it->second.mutex);
                owners_.erase(it);
            }
        }
        CloseHandle(handle_of(channel));  // a read still pending on it ends
    }

    bool write_report(Channel channel, const std::uint8_t* report, std::size_t length) override {
        if (channel < 0 || length > MAXDWORD) return false;
        DWORD written = 0;
        return WriteFile(handle_of(channel), report, static_cast<DWORD>(length), &written,
                         nullptr) != FALSE;
    }

    ReadResult read_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                           std::chrono::milliseconds wait) override {
        std::shared_ptr<ReadChannel> reader;
        {
            std::lock_guard lock(mutex_);
            const auto it = readers_.find(channel);
            if (it == readers_.end()) return ReadResult::failed;
            reader = it->second;
        }
        if (length == 0 || length > MAXDWORD) return ReadResult::failed;
        const HANDLE file = handle_of(channel);
        OVERLAPPED& record = reader->record;
        record = OVERLAPPED{};
        record.hEvent = reader->done;
        ResetEvent(reader->done);
        DWORD got = 0;
        if (!ReadFile(file, buffer, static_cast<DWORD>(length), nullptr, &record) &&
            GetLastError() != ERROR_IO_PENDING)
            return ReadResult::failed;  // a removed device fails at once

        const HANDLE events[2] = {reader->done, reader->cancel};
        const DWORD ms = wait.count() <= 0                ? 0
                         : wait.count() >= INFINITE - 1 ? INFINITE - 1  // bounded, never INFINITE
                                                        : static_cast<DWORD>(wait.count());
        const DWORD woke = WaitForMultipleObjects(2, events, FALSE, ms);
        ReadResult stopped = ReadResult::failed;
        if (woke == WAIT_OBJECT_0 + 1)
            stopped = ReadResult::cancelled;
        else if (woke == WAIT_TIMEOUT)
            stopped = ReadResult::timeout;
        if (woke != WAIT_OBJECT_0) CancelIoEx(file, &record);
        // Completed, cancelled or failed: the read has ended when this returns.
        if (GetOverlappedResult(file, &record, &got, TRUE)) {
            if (got < length) std::memset(buffer + got, 0, length - got);
            return ReadResult::ok;  // also when a cancel or the deadline came with it
        }
        return woke == WAIT_OBJECT_0 ? ReadResult::failed : stopped;
    }

    void cancel_read(Channel channel) override {
        std::lock_guard lock(mutex_);
        if (auto it = readers_.find(channel); it != readers_.end()) SetEvent(it->second->cancel);
    }

private:
    struct ReadChannel {
        HANDLE done = nullptr;    // manual-reset: the overlapped read completed
        HANDLE cancel = nullptr;  // auto-reset: set by cancel_read
        OVERLAPPED record{};      // used by one read at a time
        ~ReadChannel() {
            if (done) CloseHandle(done);
            if (cancel) CloseHandle(cancel);
        }
    };

    // The location-based path where the parent node has a location, else
    // the interface path.
    static std::string known_path(DEVINST node, const InterfaceInfo& info) {
        const std::string location = parent_location(node);
        const std::string id = device_id(node);
        if (location.empty() || id.empty()) return info.node;
        std::string path = location + "|" + id;
        if (!info.serial.empty()) path += "#" + info.serial;
        return path;
    }

    // The interface path that carries `path` now.
    std::string resolve(const std::string& path) {
        if (path.empty() || is_interface_path(path)) return path;
        std::vector<InterfaceInfo> list;
        if (!list_interfaces(list)) return {};
        for (const InterfaceInfo& info : list)
            if (info.path == path) return info.node;
        return {};
    }

    // The name of the mutex that stands for the ownership of the reader
    // behind a device interface path: the path, case folded (Windows
    // compares them so), with the backslashes a name may not hold replaced,
    // in the session's namespace.
    static std::string owner_name(const std::string& interface_path) {
        std::string name = "Local\\qir-reader-";
        for (const char c : interface_path) {
            const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            name += folded == '\\' ? '#' : folded;
        }
        if (name.size() > MAX_PATH - 1) name.resize(MAX_PATH - 1);
        return name;
    }

    std::mutex mutex_;  // guards readers_ and owners_
    std::unordered_map<Channel, std::shared_ptr<ReadChannel>> readers_;
    struct Owned {
        HANDLE mutex;
        std::string name;
    };
    std::unordered_map<Channel, Owned> owners_;  // write channel -> its mutex
};

}  // namespace

std::unique_ptr<Platform> make_windows_platform() { return std::make_unique<WindowsHid>(); }

}  // namespace qir::link

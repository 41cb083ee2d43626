// A made-up sysfs tree of USB devices with HID interfaces and their hidraw
// nodes, in a directory of its own that goes with the object.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "device_name.h"

namespace qir::pcsc::test {

class FakeSysfs {
public:
    FakeSysfs() {
        const auto* test = ::testing::UnitTest::GetInstance();
        root = std::filesystem::temp_directory_path() /
               ("qir-pcsc-sysfs-" + std::to_string(test->random_seed()) + "-" +
                test->current_test_info()->name());
        std::filesystem::remove_all(root);
        where.usb_devices = (root / "sys/bus/usb/devices").string();
        where.dev_dir = "/dev";
    }
    ~FakeSysfs() { std::filesystem::remove_all(root); }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    struct Interface {
        const char* name;
        const char* number;
        const char* hid;
        const char* node;
    };
    void device(const char* name, int busnum, int devnum, std::initializer_list<Interface> interfaces) {
        const std::filesystem::path dir = root / "sys/bus/usb/devices" / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "busnum") << busnum << "\n";
        std::ofstream(dir / "devnum") << devnum << "\n";
        for (const Interface& i : interfaces) {
            std::filesystem::create_directories(dir / i.name / i.hid / "hidraw" / i.node);
            std::ofstream(dir / i.name / "bInterfaceNumber") << i.number << "\n";
        }
    }

    std::filesystem::path root;
    SysfsLocations where;
};

}  // namespace qir::pcsc::test

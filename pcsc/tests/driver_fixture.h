// A simulated bus with the standard reader (CPU card in contact slot 0, a
// MIFARE Classic 1K card in the field), an instance of the library over it,
// and a driver with the reader's channel open as reader 0.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "driver.h"
#include "link/instance.h"
#include "sim_platform.h"
#include "standard_reader.h"
#include "units/card_slots.h"
#include "units/m1_field.h"

namespace qir::pcsc::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr DWORD kContactLun = 0x0000;
inline constexpr DWORD kFieldLun = 0x0001;
inline constexpr const char* kReaderPath = "sim:usb-1/reader0";

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        reader_id = add_reader(kReaderPath);
        instance = std::make_unique<link::Instance>(
            bus, link::Timeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(800)});
        scope.emplace(*instance);
        driver = std::make_unique<Driver>();
        open_channels(0, kReaderPath);
    }
    // As pcscd does: the channel of each slot of the reader.
    void open_channels(DWORD reader, const char* path) {
        for (DWORD slot = 0; slot < Driver::kSlots; ++slot)
            ASSERT_EQ(driver->create_channel(reader << 16 | slot, const_cast<char*>(path)), IFD_SUCCESS);
    }
    void close_channels(DWORD reader) {
        for (DWORD slot = 0; slot < Driver::kSlots; ++slot)
            ASSERT_EQ(driver->close_channel(reader << 16 | slot), IFD_SUCCESS);
    }
    void TearDown() override {
        driver.reset();
        scope.reset();
        instance.reset();
    }

    std::size_t add_reader(const std::string& path, const std::string& node = {}) {
        sim::SimDevice device;
        device.path = path;
        device.node = node;
        device.reader = sim::make_standard_reader();
        return bus.add(std::move(device));
    }

    // The response APDU, or {} with `result` set to the failure.
    Bytes transmit(DWORD lun, const Bytes& command, RESPONSECODE* result = nullptr) {
        UCHAR reply[MAX_BUFFER_SIZE_EXTENDED];
        DWORD length = sizeof reply;
        const RESPONSECODE r = driver->transmit(lun, command.data(),
                                                static_cast<DWORD>(command.size()), reply, &length);
        if (result) *result = r;
        else EXPECT_EQ(r, IFD_SUCCESS);
        return r == IFD_SUCCESS ? Bytes(reply, reply + length) : Bytes{};
    }
    Bytes power_up(DWORD lun) {
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        EXPECT_EQ(driver->power(lun, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
        return Bytes(atr, atr + length);
    }
    static std::uint16_t sw(const Bytes& reply) {
        return reply.size() < 2 ? 0 : static_cast<std::uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
    }

    template <class F>
    auto with_reader(F&& f, std::size_t id = 0) {
        return bus.with_reader(id, [&](sim::ReaderModel& r) { return f(r); });
    }
    template <class F>
    auto with_card(F&& f) {
        return with_reader([&](sim::ReaderModel& r) { return f(*r.find_unit<sim::M1Field>()->card()); });
    }
    std::vector<Bytes> requests(std::size_t id = 0) {
        return with_reader([](sim::ReaderModel& r) { return r.requests(); }, id);
    }
    void clear_record(std::size_t id = 0) {
        with_reader([](sim::ReaderModel& r) { r.clear_record(); }, id);
    }
    // Requests of the M1 family (32 41 .. 32 4A) since the last clear.
    int m1_requests() {
        int n = 0;
        for (const Bytes& r : requests())
            if (r.size() >= 2 && r[0] == 0x32 && r[1] >= 0x41 && r[1] <= 0x4A) ++n;
        return n;
    }

    sim::SimPlatform bus;
    std::size_t reader_id = 0;
    std::unique_ptr<link::Instance> instance;
    std::optional<link::ScopedInstance> scope;
    std::unique_ptr<Driver> driver;
};

}  // namespace qir::pcsc::test

// The report ring: 32 slots of 68 bytes between the report reader (the only
// producer) and the frame parser (the only consumer). No lock: the two counts
// run free and wrap at 2^32; each side publishes its count with release order
// after it is done with the slot, and reads the other's with acquire order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "link/frame.h"

namespace qir::link {

class ReportRing {
public:
    static constexpr std::uint32_t slots = 32;
    static constexpr std::size_t slot_size = 68;

    // Producer. Copies the first 65 bytes of `report` unless the ring is full;
    // false when the report was dropped.
    bool push(const std::uint8_t* report) {
        const std::uint32_t w = write_count_.load(std::memory_order_relaxed);
        const std::uint32_t r = read_count_.load(std::memory_order_acquire);
        if (w - r >= slots) return false;
        std::memcpy(slot_[w % slots].data(), report, FrameLayout::report_length);
        write_count_.store(w + 1, std::memory_order_release);
        return true;
    }

    // Consumer. The oldest waiting report, or nullptr when empty; the slot
    // stays the consumer's until pop().
    const std::uint8_t* front() const {
        const std::uint32_t r = read_count_.load(std::memory_order_relaxed);
        if (r == write_count_.load(std::memory_order_acquire)) return nullptr;
        return slot_[r % slots].data();
    }
    void pop() {
        read_count_.store(read_count_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_release);
    }

    std::uint32_t write_count() const { return write_count_.load(std::memory_order_acquire); }
    std::uint32_t read_count() const { return read_count_.load(std::memory_order_acquire); }

    // Tests only: start both counts at `count` (to cross 2^32).
    void reset_counts_for_test(std::uint32_t count) {
        write_count_.store(count);
        read_count_.store(count);
    }

private:
    std::array<std::array<std::uint8_t, slot_size>, slots> slot_{};
    std::atomic<std::uint32_t> write_count_{0};
    std::atomic<std::uint32_t> read_count_{0};
};

}  // namespace qir::link

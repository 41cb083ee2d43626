// A simulated bus with one reader, an instance of the library over it that
// the exports reach, and kq_init(100) done: the starting point of most tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "link/instance.h"
#include "qir.h"
#include "sim_platform.h"

namespace qir::test {

using sim::Bytes;
using namespace std::chrono_literals;

// Short answer timeouts keep the timeout cases quick; their ratio is kept.
inline constexpr link::Timeouts kFastTimeouts{std::chrono::milliseconds(500),
                                              std::chrono::milliseconds(800)};

class SimReaderTest : public ::testing::Test {
protected:
    explicit SimReaderTest(link::Timeouts timeouts = kFastTimeouts) : timeouts_(timeouts) {}

    void SetUp() override {
        reader_id = bus.add_reader("sim:usb-1/reader0");
        // The tests check every request byte, keys and passwords too.
        bus.with_reader(reader_id, [](sim::ReaderModel& r) { r.record_secrets = true; });
        instance = std::make_unique<link::Instance>(bus, timeouts_);
        scope.emplace(*instance);
        handle = kq_init(100);
        ASSERT_GE(handle, 0) << qir_strerror(handle);
        clear_record();
    }
    void TearDown() override {
        scope.reset();
        instance.reset();
    }

    // What the reader received since the last clear, request by request.
    std::vector<Bytes> requests() {
        return bus.with_reader(reader_id, [](sim::ReaderModel& r) { return r.requests(); });
    }
    std::vector<sim::Report> output_reports() {
        return bus.with_reader(reader_id, [](sim::ReaderModel& r) { return r.output_reports(); });
    }
    void clear_record() {
        bus.with_reader(reader_id, [](sim::ReaderModel& r) { r.clear_record(); });
    }
    // The next request is answered with exactly this response message.
    void answer_next(const Bytes& message) {
        sim::Reply reply;
        reply.message = message;
        script(std::move(reply));
    }
    void script(sim::Reply reply) {
        bus.with_reader(reader_id, [&](sim::ReaderModel& r) { r.script(std::move(reply)); });
    }
    void silence_next() {
        sim::Reply reply;
        reply.silent = true;
        script(std::move(reply));
    }

    sim::SimPlatform bus;
    std::size_t reader_id = 0;
    std::unique_ptr<link::Instance> instance;
    std::optional<link::ScopedInstance> scope;
    std::int32_t handle = -1;

private:
    link::Timeouts timeouts_;
};

}  // namespace qir::test

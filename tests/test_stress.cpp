// Stress: many exchanges from several threads while the simulated reader
// answers late, loses answers, sends corrupt and unasked frames, splits
// answers oddly and is unplugged and plugged back. Every success must carry
// the answer to its own request (or an unasked message, which frames cannot
// tell from an answer once the request is out); none may carry another
// request's answer. Late answers carry a mark of their own rather than the
// echo: the pairing judges a message by when the caller reads it, so on a
// machine that leaves the caller waiting past the window a late answer can
// be read too late to be known as late. That is counted and reported, never
// mistaken for another request's echo. QIR_STRESS_EXCHANGES sets the count
// (default 10^5).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "echo_unit.h"
#include "fixture.h"

namespace qir::test {
namespace {

using link::Wait;

// Roomy timeouts, so that a busy machine under a sanitizer does not make a
// plain answer late, in the ratio of the real ones (2000 and 3200 ms): the
// window for a late answer is shorter than two timeouts, so a late answer
// inside it never makes the next request time out as well.
constexpr link::Timeouts kStressTimeouts{std::chrono::milliseconds(250),
                                         std::chrono::milliseconds(400)};
const sim::Bytes kUnasked{0x00, 0x00, 0x99};
const sim::Bytes kLate{0x00, 0x00, 0xEE};

class StressTest : public SimReaderTest {
protected:
    StressTest() : SimReaderTest(kStressTimeouts) {}
    void SetUp() override {
        SimReaderTest::SetUp();
        bus.with_reader(reader_id, [](sim::ReaderModel& r) { r.add_unit(std::make_shared<EchoUnit>()); });
    }
};

long exchanges_from_environment() {
    const char* env = std::getenv("QIR_STRESS_EXCHANGES");
    return env ? std::atol(env) : 100000;
}

TEST_F(StressTest, NoSuccessEverCarriesAnotherRequestsAnswer) {
    const long total = exchanges_from_environment();
    constexpr int kThreads = 4;
    constexpr long kFaultEvery = 2000;  // exchanges between two faults
    std::atomic<long> done{0}, ok{0}, unasked{0}, late_taken{0}, crossed{0};
    std::atomic<bool> stop{false};
    std::mutex first_mutex;
    std::string first_crossed;

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(100 + t));
            for (std::uint32_t i = 0; done.fetch_add(1) < total; ++i) {
                Bytes request(6 + random() % 120);  // one to three frames
                request[0] = kEchoClass;
                request[1] = static_cast<std::uint8_t>(t);
                for (int b = 0; b < 4; ++b) request[2 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
                for (std::size_t k = 6; k < request.size(); ++k) request[k] = static_cast<std::uint8_t>(random());
                Bytes answer;
                const int result = instance->run(request.data(), request.size(), Wait::standard,
                                                 [&](const link::ResponseView& r) {
                                                     answer.assign(r.data(), r.data() + r.data_length());
                                                     return QIR_OK;
                                                 });
                if (result != QIR_OK) continue;
                ++ok;
                if (answer == request) continue;
                if (answer == Bytes{0x99}) {
                    ++unasked;
                    continue;
                }
                if (answer == Bytes{0xEE}) {
                    ++late_taken;
                    continue;
                }
                ++crossed;
                std::lock_guard lock(first_mutex);
                if (first_crossed.empty())
                    first_crossed = "thread " + std::to_string(t) + " request " + std::to_string(i) +
                                    " got thread " + std::to_string(answer.size() > 1 ? answer[1] : -1);
            }
        });
    }

    // One fault every kFaultEvery exchanges. Unasked messages are sent only
    // when no late answer is under way: a late answer and an unasked message
    // inside one window cannot be told apart by any count.
    std::thread faults([&] {
        std::mt19937 random(7);
        long next = kFaultEvery;
        auto last_late = std::chrono::steady_clock::now() - 1s;
        while (!stop.load()) {
            if (done.load() < next) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            next += kFaultEvery;
            const auto kind = random() % 20;
            sim::Reply reply;
            if (kind < 6) {  // late, inside the window with room to spare (100 ms
                             // for a caller that the machine leaves waiting)
                reply.delay = std::chrono::milliseconds(260 + random() % 40);
                reply.message = kLate;
                script(reply);
                // Its time counts from the request it answers, which may
                // come a while later on a busy machine.
                while (!stop.load() && bus.with_reader(reader_id, [](sim::ReaderModel& r) {
                           return r.scripted_left();
                       }) != 0)
                    std::this_thread::sleep_for(1ms);
                last_late = std::chrono::steady_clock::now();
            } else if (kind < 8) {  // lost
                reply.silent = true;
                script(reply);
            } else if (kind < 12) {  // corrupt and foreign frames first
                reply.corrupt_frames_before = 1 + static_cast<int>(random() % 3);
                reply.foreign_frames_before = static_cast<int>(random() % 2);
                script(reply);
            } else if (kind < 15) {  // odd segments
                reply.segment = 1 + random() % 58;
                script(reply);
            } else if (kind < 19) {  // unasked
                if (std::chrono::steady_clock::now() - last_late > 700ms)
                    bus.with_reader(reader_id, [](sim::ReaderModel& r) {
                        r.push_message(kUnasked, sim::Clock::now());
                    });
            } else {  // unplugged for a moment, between two exchanges
                // Not in the middle of a request of several frames: the reader
                // would lose the first ones and answer a mangled request,
                // which no pairing can tell from a crossed answer.
                std::lock_guard between(instance->serial());
                bus.unplug(reader_id);
                std::this_thread::sleep_for(2ms);
                bus.replug(reader_id);
            }
        }
    });

    for (auto& w : workers) w.join();
    stop = true;
    faults.join();
    EXPECT_EQ(crossed.load(), 0) << "first: " << first_crossed;
    EXPECT_GT(ok.load(), total * 9 / 10) << "most exchanges succeed";
    RecordProperty("successes", std::to_string(ok.load()));
    RecordProperty("unasked_taken", std::to_string(unasked.load()));
    RecordProperty("late_taken", std::to_string(late_taken.load()));
    std::printf("stress: %ld of %ld succeeded; taken: %ld unasked, %ld late answers read past "
                "their window\n",
                ok.load(), total, unasked.load(), late_taken.load());
}

}  // namespace
}  // namespace qir::test

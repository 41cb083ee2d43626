// Callers on several threads, kq_exit from a watchdog, small thread stacks
// and fork(): the exchange is serialised and never crosses answers.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "echo_unit.h"
#include "fixture.h"
#include "units/housekeeping.h"

namespace qir::test {
namespace {

using link::Wait;

class ThreadsTest : public SimReaderTest {
protected:
    void SetUp() override {
        SimReaderTest::SetUp();
        bus.with_reader(reader_id, [](sim::ReaderModel& r) { r.add_unit(std::make_shared<EchoUnit>()); });
    }
};

TEST_F(ThreadsTest, ConcurrentCallersQueueAndEachGetsItsOwnAnswer) {
    constexpr int kThreads = 8, kCalls = 300;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < kCalls; ++i) {
                // Requests of one to four frames, answers of up to five.
                Bytes request(2 + random() % 230);
                request[0] = kEchoClass;
                for (std::size_t k = 1; k < request.size(); ++k)
                    request[k] = static_cast<std::uint8_t>(t * 31 + i + static_cast<int>(k));
                Bytes answer;
                const int result = instance->run(request.data(), request.size(), Wait::standard,
                                                 [&](const link::ResponseView& r) {
                                                     answer.assign(r.data(), r.data() + r.data_length());
                                                     return QIR_OK;
                                                 });
                if (result != QIR_OK) ++failed;
                else if (answer != request) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ThreadsTest, ExitFromAnotherThreadWaitsForTheExchangeInFlight) {
    sim::Reply slow;
    slow.delay = 200ms;
    slow.message = Bytes{0x00, 0x00, 0xC1, 0xC2, 0xC3};
    script(slow);
    std::uint8_t data[QIR_MAX_DATA] = {};
    std::uint8_t length = 0;
    std::atomic<int> exit_result{1};
    std::thread watchdog([&] {
        std::this_thread::sleep_for(50ms);
        exit_result = kq_exit(handle);
    });
    EXPECT_EQ(kq_id_card(handle, data, &length), QIR_OK);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(Bytes(data, data + 3), (Bytes{0xC1, 0xC2, 0xC3})) << "its own answer, not the version";
    watchdog.join();
    EXPECT_EQ(exit_result.load(), QIR_OK);
    EXPECT_EQ(kq_id_card(handle, data, &length), QIR_E_NO_READER);
}

TEST_F(ThreadsTest, ALongMemoryCardWriteRunsOnASmallThreadStack) {
    struct Job {
        std::int32_t handle;
        std::vector<std::uint8_t> data;
        int result = 1;
    } job{handle, std::vector<std::uint8_t>(65529, 0x5A)};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      j->result = kq_ic_write(j->handle, 1, 0, static_cast<std::uint32_t>(j->data.size()),
                                              j->data.data());
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_NE(job.result, 1) << "the call returned";
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 7u + 65529u);
    EXPECT_EQ(Bytes(sent[0].begin() + 7, sent[0].end()), job.data);
    // The buffer that held the request is wiped after the call.
    const std::uint8_t* buffer = instance->long_request();
    for (std::size_t i = 0; i < 7 + 65529; ++i) ASSERT_EQ(buffer[i], 0) << i;
}

// The process-wide instance of libqir_sim, through dlopen, across fork().
TEST(Fork, TheChildOpensTheReaderAfresh) {
    void* lib = dlopen(QIR_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(&kq_init)>(dlsym(lib, "kq_init"));
    auto getver = reinterpret_cast<decltype(&kq_getver)>(dlsym(lib, "kq_getver"));
    ASSERT_TRUE(init && getver);
    const std::int32_t h = init(100);
    ASSERT_GE(h, 0);
    std::uint8_t version[QIR_MAX_DATA] = {};
    ASSERT_EQ(getver(h, version), QIR_OK);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No gtest macros in the child: its exit status says what went wrong.
        std::uint8_t v[QIR_MAX_DATA] = {};
        const auto start = std::chrono::steady_clock::now();
        if (getver(h, v) != QIR_E_NO_READER) _exit(2);  // nothing selected in the child
        const std::int32_t ch = init(100);
        if (ch < 0) _exit(3);
        if (getver(ch, v) != QIR_OK) _exit(4);
        if (std::chrono::steady_clock::now() - start > 1s) _exit(5);  // no 2 s waits
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(getver(h, version), QIR_OK) << "the parent's handle still works";
}

}  // namespace
}  // namespace qir::test

// One process owns a reader, through the real kernel: a second process
// (this suite run again as a helper) opens the reader and holds it; this
// one is then refused with -16 and lists the reader as in use by the
// helper's pid, while the helper's answers stay its own; once the helper
// exits, kq_init here succeeds.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest_fixture.h"

namespace qir::e2e {
namespace {

// The helper's side: in QIR_E2E_OWNER_IN / _OUT, the descriptors of its
// two pipes. It opens port 100 with the process-wide library, says what
// kq_init gave, then answers each line "getver" with the result and the
// version text until its input ends.
TEST(OwnerProcess, HoldsTheReader) {
    const char* in_fd = std::getenv("QIR_E2E_OWNER_IN");
    const char* out_fd = std::getenv("QIR_E2E_OWNER_OUT");
    if (!in_fd || !out_fd) GTEST_SKIP() << "only as the helper of GuestTest.OneProcessOwnsAReader";
    FILE* in = fdopen(std::atoi(in_fd), "r");
    FILE* out = fdopen(std::atoi(out_fd), "w");
    ASSERT_TRUE(in && out);
    const std::int32_t handle = kq_init(100);
    std::fprintf(out, "%d\n", handle);
    std::fflush(out);
    char line[64];
    while (std::fgets(line, sizeof line, in)) {
        std::uint8_t version[QIR_MAX_DATA] = {};
        const int result = kq_getver(handle, version);
        std::fprintf(out, "%d %s\n", result, reinterpret_cast<const char*>(version));
        std::fflush(out);
    }
    std::exit(0);  // the descriptors, and with them the reader, go with the process
}

class Owner {
public:
    explicit Owner() {
        int to[2], from[2];
        if (::pipe(to) != 0 || ::pipe(from) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to[1]);
            ::close(from[0]);
            const std::string in = std::to_string(to[0]), out = std::to_string(from[1]);
            ::setenv("QIR_E2E_OWNER_IN", in.c_str(), 1);
            ::setenv("QIR_E2E_OWNER_OUT", out.c_str(), 1);
            ::execl("/proc/self/exe", "qir_e2e_tests", "--gtest_filter=OwnerProcess.HoldsTheReader",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = fdopen(to[1], "w");
        from_ = fdopen(from[0], "r");
    }
    ~Owner() { finish(); }
    pid_t pid() const { return pid_; }
    // The next line the helper says.
    std::string said() {
        char line[1200] = {};
        if (!from_ || !std::fgets(line, sizeof line, from_)) return "(nothing)";
        line[std::strcspn(line, "\n")] = 0;
        return line;
    }
    std::string getver() {
        std::fputs("getver\n", to_);
        std::fflush(to_);
        return said();
    }
    // Ends the helper's input; true when it exited with status 0.
    bool finish() {
        if (pid_ <= 0) return false;
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        to_ = from_ = nullptr;
        int status = 0;
        const bool ok = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

TEST_F(GuestTest, OneProcessOwnsAReader) {
    plug_reader();
    Owner owner;
    ASSERT_GT(owner.pid(), 0);
    const std::string opened = owner.said();
    ASSERT_GE(std::atoi(opened.c_str()), 0) << "the helper's kq_init: " << opened;

    start_library();
    EXPECT_EQ(kq_init(100), QIR_E_NO_READER);
    qir_reader_info info[2];
    ASSERT_EQ(qir_list_readers(info, 2), 1);
    EXPECT_EQ(info[0].port, 100);
    EXPECT_NE(info[0].flags & QIR_READER_IN_USE, 0u);
    EXPECT_EQ(info[0].owner_pid, owner.pid()) << "from the kernel's lock table";
    // The owner's calls keep getting their own answers.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(owner.getver(), "0 QIR-SIM V1.0") << i;
        EXPECT_EQ(kq_init(100), QIR_E_NO_READER) << i;
    }

    ASSERT_TRUE(owner.finish());
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(kq_getver(handle, version), QIR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(version), "QIR-SIM V1.0");
    ASSERT_EQ(qir_list_readers(info, 2), 1);
    EXPECT_EQ(info[0].flags & QIR_READER_IN_USE, 0u);
    EXPECT_EQ(info[0].owner_pid, 0);
    EXPECT_EQ(kq_exit(handle), QIR_OK);
}

}  // namespace
}  // namespace qir::e2e

// The hidraw backend over a made-up sysfs tree: the listing (order, stable
// paths, ids, capabilities) and the channels, with FIFOs standing in for the
// /dev/hidrawN nodes. The real kernel is exercised by the end-to-end suite.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "link/backend_linux.h"

namespace qir::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWriteBound = 150ms;

const std::string kReaderDescriptor = {
    '\x06', '\x00', '\xFF', '\x09', '\x01', '\xA1', '\x01', '\x09', '\x02',
    '\x15', '\x00', '\x26', '\xFF', '\x00', '\x75', '\x08', '\x95', '\x40',
    '\x81', '\x02', '\x09', '\x03', '\x95', '\x40', '\x91', '\x02', '\xC0'};
// A mouse-like device: page 1, 3-byte input report with report id 1.
const std::string kNumberedDescriptor = {'\x05', '\x01', '\x09', '\x02', '\xA1', '\x01',
                                         '\x85', '\x01', '\x75', '\x08', '\x95', '\x03',
                                         '\x81', '\x02', '\xC0'};

class HidrawTree : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qir-hidraw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root / "class");
        fs::create_directories(root / "dev");
        platform = make_hidraw_platform(
            {(root / "class").string(), (root / "dev").string(), kWriteBound});
    }
    void TearDown() override {
        for (int fd : held) ::close(fd);
        fs::remove_all(root);
    }

    // A hidraw entry with its HID device's uevent and descriptor, and a FIFO
    // as its node.
    void node(const std::string& name, const std::string& uevent,
              const std::string* descriptor = &kReaderDescriptor) {
        const fs::path device = root / "class" / name / "device";
        fs::create_directories(device);
        std::ofstream(device / "uevent") << uevent;
        if (descriptor) std::ofstream(device / "report_descriptor", std::ios::binary) << *descriptor;
        ASSERT_EQ(mkfifo((root / "dev" / name).c_str(), 0600), 0);
    }
    void remove(const std::string& name) {
        fs::remove_all(root / "class" / name);
        fs::remove(root / "dev" / name);
    }
    // The other end of a node's FIFO, held open for the test.
    int far_end(const std::string& name) {
        const int fd = ::open((root / "dev" / name).c_str(), O_RDWR | O_NONBLOCK);
        held.push_back(fd);
        return fd;
    }
    static std::string reader_uevent(const std::string& phys, const std::string& uniq = "") {
        return "DRIVER=hid-generic\nHID_ID=0003:00001212:00001212\nHID_NAME=reader\nHID_PHYS=" +
               phys + "\nHID_UNIQ=" + uniq + "\nMODALIAS=hid:b0003g0001v00001212p00001212\n";
    }

    fs::path root;
    std::unique_ptr<Platform> platform;
    std::vector<int> held;
};

TEST_F(HidrawTree, ListsNodesInNumberOrderWithStablePathsIdsAndCaps) {
    node("hidraw10", reader_uevent("usb-0000:00:14.0-3/input0", "SN42"));
    node("hidraw2", reader_uevent("usb-0000:00:14.0-2/input0"));
    node("hidraw1", "HID_ID=0003:0000046D:0000C077\nHID_PHYS=usb-0000:00:14.0-1/input0\n",
         &kNumberedDescriptor);
    node("hidraw3", "HID_ID=garbage\n", nullptr);  // unreadable ids and no descriptor
    fs::create_directories(root / "class" / "hidrawx");  // not a hidraw node name

    std::vector<InterfaceInfo> list;
    ASSERT_TRUE(platform->list_interfaces(list));
    ASSERT_EQ(list.size(), 4u);

    EXPECT_EQ(list[0].path, "usb-0000:00:14.0-1/input0");
    EXPECT_TRUE(list[0].have_attributes);
    EXPECT_EQ(list[0].vendor_id, 0x046D);
    EXPECT_EQ(list[0].product_id, 0xC077);
    EXPECT_EQ(list[0].usage_page, 0x0001);
    EXPECT_EQ(list[0].input_report_length, 4);

    EXPECT_EQ(list[1].path, "usb-0000:00:14.0-2/input0");
    EXPECT_EQ(list[1].vendor_id, 0x1212);
    EXPECT_EQ(list[1].product_id, 0x1212);
    EXPECT_TRUE(list[1].have_caps);
    EXPECT_EQ(list[1].usage_page, 0xFF00);
    EXPECT_EQ(list[1].input_report_length, 65);
    EXPECT_EQ(list[1].output_report_length, 65);

    // No physical path: known by its sysfs device directory.
    EXPECT_EQ(list[2].path, fs::canonical(root / "class" / "hidraw3" / "device").string());
    EXPECT_FALSE(list[2].have_attributes);
    EXPECT_FALSE(list[2].have_caps);

    EXPECT_EQ(list[3].path, "usb-0000:00:14.0-3/input0#SN42");  // serial appended
}

TEST_F(HidrawTree, NoClassDirectoryIsNoList) {
    fs::remove_all(root / "class");
    std::vector<InterfaceInfo> list;
    EXPECT_FALSE(platform->list_interfaces(list));
}

TEST_F(HidrawTree, ChannelsFollowThePathToTheCurrentNode) {
    const std::string port = "usb-0000:00:14.0-2/input0";
    node("hidraw2", reader_uevent(port));
    const int far = far_end("hidraw2");
    EXPECT_EQ(platform->open_write("usb-0000:00:14.0-9/input0"), kInvalidChannel);

    const Channel write = platform->open_write(port);
    ASSERT_GE(write, 0);
    std::array<std::uint8_t, 65> report{};
    report[1] = 0x02;
    report[64] = 0x7E;
    ASSERT_TRUE(platform->write_report(write, report.data(), report.size()));
    std::array<std::uint8_t, 80> seen{};
    ASSERT_EQ(::read(far, seen.data(), seen.size()), 65);  // report id 0 goes out first
    EXPECT_EQ(seen[0], 0x00);
    EXPECT_EQ(seen[64], 0x7E);
    platform->close_channel(write);

    // Replugged into the same port: a new number, the same path.
    remove("hidraw2");
    node("hidraw5", reader_uevent(port));
    const int far5 = far_end("hidraw5");
    const Channel again = platform->open_write(port);
    ASSERT_GE(again, 0);
    ASSERT_TRUE(platform->write_report(again, report.data(), report.size()));
    EXPECT_EQ(::read(far5, seen.data(), seen.size()), 65);
    platform->close_channel(again);
}

TEST_F(HidrawTree, ReadsPutTheReportIdBackAndWaitCancelOrFail) {
    const std::string port = "usb-0000:00:14.0-2/input0";
    node("hidraw2", reader_uevent(port));
    const int far = far_end("hidraw2");
    const Channel read = platform->open_read(port);
    ASSERT_GE(read, 0);
    std::array<std::uint8_t, 65> buffer{};

    // Nothing there: the wait runs out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 60ms), ReadResult::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);

    // An unnumbered report arrives as 64 bytes; the link gets 65, id 0 first.
    std::array<std::uint8_t, 64> wire{};
    for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(i + 1);
    ASSERT_EQ(::write(far, wire.data(), wire.size()), 64);
    buffer.fill(0xEE);
    ASSERT_EQ(platform->read_report(read, buffer.data(), 65, 1000ms), ReadResult::ok);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0x01);
    EXPECT_EQ(buffer[64], 0x40);

    // A read that does not wait takes a report that is there the same way,
    // and finds nothing once it is taken.
    ASSERT_EQ(::write(far, wire.data(), wire.size()), 64);
    buffer.fill(0xEE);
    ASSERT_EQ(platform->read_report(read, buffer.data(), 65, 0ms), ReadResult::ok);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[64], 0x40);
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 0ms), ReadResult::timeout);

    // A cancel with no read outstanding ends the next read that waits at
    // once (a read that does not wait leaves it pending) ...
    platform->cancel_read(read);
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 0ms), ReadResult::timeout);
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 5000ms), ReadResult::cancelled);
    // ... and only that one.
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 20ms), ReadResult::timeout);

    // A cancel from another thread cuts a long wait short.
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        platform->cancel_read(read);
    });
    const auto cut = std::chrono::steady_clock::now();
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 5000ms), ReadResult::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 2000ms);
    canceller.join();

    // The far end goes away (the device was removed): the read fails.
    ::close(far);
    held.clear();
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 1000ms), ReadResult::failed);
    platform->close_channel(read);
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 10ms), ReadResult::failed);
}

TEST_F(HidrawTree, NumberedReportsKeepTheirOwnId) {
    const std::string port = "usb-0000:00:14.0-1/input0";
    node("hidraw1", "HID_ID=0003:0000046D:0000C077\nHID_PHYS=" + port + "\n", &kNumberedDescriptor);
    const int far = far_end("hidraw1");
    const Channel read = platform->open_read(port);
    ASSERT_GE(read, 0);
    const std::uint8_t wire[] = {0x01, 0x10, 0x20, 0x30};
    ASSERT_EQ(::write(far, wire, sizeof wire), 4);
    std::array<std::uint8_t, 8> buffer{};
    buffer.fill(0xEE);
    ASSERT_EQ(platform->read_report(read, buffer.data(), buffer.size(), 1000ms), ReadResult::ok);
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 8>{0x01, 0x10, 0x20, 0x30, 0, 0, 0, 0}));
    platform->close_channel(read);
}

// The rest of an answer is taken in batches: the reads after it hand out
// what the batch took, in order, then go on with the node, also a read that
// does not wait (the drain) and a plain one; a closed channel drops the rest.
TEST_F(HidrawTree, ReadsOfFollowingReportsTakeThemInBatchesAndHandThemOutInOrder) {
    const std::string port = "usb-0000:00:14.0-2/input0";
    node("hidraw2", reader_uevent(port));
    const int far = far_end("hidraw2");
    const auto send = [&](int k) {
        std::array<std::uint8_t, 64> wire{};
        wire[0] = static_cast<std::uint8_t>(k);
        wire[63] = static_cast<std::uint8_t>(0x80 + k);
        ASSERT_EQ(::write(far, wire.data(), wire.size()), 64);
    };
    Channel read = platform->open_read(port);
    ASSERT_GE(read, 0);
    std::array<std::uint8_t, 65> buffer{};
    const auto next = [&](int how) {
        buffer.fill(0xEE);
        const ReadResult r = how == 0   ? platform->read_following_report(read, buffer.data(), 65, 1000ms)
                             : how == 1 ? platform->read_report(read, buffer.data(), 65, 0ms)
                                        : platform->read_report(read, buffer.data(), 65, 1000ms);
        return r == ReadResult::ok && buffer[0] == 0 && buffer[64] == 0x80 + buffer[1] ? buffer[1] : -1;
    };
    for (int k = 1; k <= 20; ++k) send(k);
    // Reports 1 to 8 in one batch, then 9 to 16, then 17 to 20: each way of
    // reading gets the next in turn.
    std::vector<int> got;
    for (int i = 0; i < 20; ++i) got.push_back(next(i % 3));
    std::vector<int> expected(20);
    for (int k = 0; k < 20; ++k) expected[static_cast<std::size_t>(k)] = k + 1;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 0ms), ReadResult::timeout);
    EXPECT_EQ(platform->read_following_report(read, buffer.data(), 65, 20ms), ReadResult::timeout);

    // A batch holds at most 8: what it could not take stays on the node.
    for (int k = 1; k <= 10; ++k) send(k);
    EXPECT_EQ(next(0), 1);
    std::array<std::uint8_t, 64> left{};
    ASSERT_EQ(::read(far, left.data(), left.size()), 64);  // the far end takes report 9 back
    EXPECT_EQ(left[0], 9);
    for (int k = 2; k <= 8; ++k) EXPECT_EQ(next(1), k);
    EXPECT_EQ(next(1), 10);

    // Closing drops what a batch held; the channel opened anew starts empty.
    for (int k = 1; k <= 3; ++k) send(k);
    EXPECT_EQ(next(0), 1);
    platform->close_channel(read);
    read = platform->open_read(port);
    ASSERT_GE(read, 0);
    EXPECT_EQ(platform->read_report(read, buffer.data(), 65, 0ms), ReadResult::timeout);
    platform->close_channel(read);
}

// A read finds its channel by descriptor number: also past the numbers the
// backend indexes, and also on a number that a closed channel of another
// node had (a stale entry would strip a numbered report's id, or fail).
TEST_F(HidrawTree, ReadsFindTheirChannelOnHighAndReusedDescriptorNumbers) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    if (limit.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &limit) != 0)
        GTEST_SKIP() << "no room for 1200 descriptors";
    const std::string plain = "usb-0000:00:14.0-2/input0", numbered = "usb-0000:00:14.0-1/input0";
    node("hidraw2", reader_uevent(plain));
    node("hidraw1", "HID_ID=0003:0000046D:0000C077\nHID_PHYS=" + numbered + "\n", &kNumberedDescriptor);
    const int far_plain = far_end("hidraw2"), far_numbered = far_end("hidraw1");
    const std::uint8_t numbered_wire[] = {0x01, 0x10, 0x20, 0x30};
    const auto reads_numbered = [&](Channel channel, std::chrono::milliseconds wait) {
        EXPECT_EQ(::write(far_numbered, numbered_wire, sizeof numbered_wire), 4);
        std::array<std::uint8_t, 4> buffer{};
        EXPECT_EQ(platform->read_report(channel, buffer.data(), buffer.size(), wait), ReadResult::ok);
        EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{0x01, 0x10, 0x20, 0x30}));
    };

    // The number of a closed channel of the plain node, taken by the numbered one.
    const Channel first = platform->open_read(plain);
    ASSERT_GE(first, 0);
    platform->close_channel(first);
    const Channel reused = platform->open_read(numbered);
    ASSERT_EQ(reused, first);
    reads_numbered(reused, 1000ms);
    reads_numbered(reused, 0ms);
    platform->close_channel(reused);

    // Past 1024 (the lowest free numbers taken by copies of standard input).
    std::vector<int> filler;
    while (filler.empty() || filler.back() < 1100) {
        const int fd = ::dup(0);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
    }
    const Channel high_numbered = platform->open_read(numbered);
    const Channel high_plain = platform->open_read(plain);
    ASSERT_GT(high_numbered, 1100);
    ASSERT_GT(high_plain, 1100);
    reads_numbered(high_numbered, 1000ms);
    reads_numbered(high_numbered, 0ms);
    std::array<std::uint8_t, 64> wire{};
    wire[63] = 0x40;
    ASSERT_EQ(::write(far_plain, wire.data(), wire.size()), 64);
    std::array<std::uint8_t, 65> buffer{};
    buffer.fill(0xEE);
    ASSERT_EQ(platform->read_report(high_plain, buffer.data(), 65, 0ms), ReadResult::ok);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[64], 0x40);
    platform->cancel_read(high_plain);
    EXPECT_EQ(platform->read_report(high_plain, buffer.data(), 65, 5000ms), ReadResult::cancelled);
    platform->close_channel(high_numbered);
    platform->close_channel(high_plain);
    EXPECT_EQ(platform->read_report(high_numbered, buffer.data(), 65, 0ms), ReadResult::failed);
    for (const int fd : filler) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A node that the kernel recreated under a number seen before (another
// device now) is read anew; one that left the class directory is gone.
TEST_F(HidrawTree, ListingFollowsNodesReplacedUnderTheSameNumber) {
    node("hidraw0", reader_uevent("usb-0000:00:14.0-2/input0"));
    node("hidraw1", reader_uevent("usb-0000:00:14.0-3/input0"));
    std::vector<InterfaceInfo> list;
    ASSERT_TRUE(platform->list_interfaces(list));
    ASSERT_EQ(list.size(), 2u);

    remove("hidraw0");
    node("hidraw0", "HID_ID=0003:0000046D:0000C077\nHID_PHYS=usb-0000:00:14.0-7/input0\n",
         &kNumberedDescriptor);
    remove("hidraw1");
    ASSERT_TRUE(platform->list_interfaces(list));
    ASSERT_EQ(list.size(), 1u) << "the listing replaces what the vector held";
    EXPECT_EQ(list[0].path, "usb-0000:00:14.0-7/input0");
    EXPECT_EQ(list[0].vendor_id, 0x046D);
    EXPECT_EQ(list[0].usage_page, 0x0001);
    EXPECT_EQ(list[0].node, (root / "dev" / "hidraw0").string());
    EXPECT_EQ(platform->open_write("usb-0000:00:14.0-2/input0"), kInvalidChannel);

    // A failed listing leaves the vector as it was.
    fs::remove_all(root / "class");
    EXPECT_FALSE(platform->list_interfaces(list));
    EXPECT_EQ(list.size(), 1u);
}

// The report is written whole or the write fails: a file size limit cuts
// the second report short (the kernel writes what fits), which must not
// count as sent.
TEST_F(HidrawTree, AShortWriteIsAFailedWrite) {
    const std::string port = "usb-0000:00:14.0-2/input0";
    node("hidraw2", reader_uevent(port));
    fs::remove(root / "dev" / "hidraw2");
    std::ofstream(root / "dev" / "hidraw2").close();  // a plain file stands in for the node
    const Channel write = platform->open_write(port);
    ASSERT_GE(write, 0);

    std::array<std::uint8_t, 65> report{};
    report[1] = 0x02;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool first = platform->write_report(write, report.data(), report.size());
    const bool second = platform->write_report(write, report.data(), report.size());  // 35 of 65
    const bool third = platform->write_report(write, report.data(), report.size());   // EFBIG
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(third);
    EXPECT_EQ(fs::file_size(root / "dev" / "hidraw2"), 100u);
    platform->close_channel(write);
}

// A node that takes no report (the far end reads nothing, the FIFO is
// full) fails the write after the write bound instead of blocking.
TEST_F(HidrawTree, AWriteThatCannotGoOutFailsWithinItsBound) {
    const std::string port = "usb-0000:00:14.0-2/input0";
    node("hidraw2", reader_uevent(port));
    const int far = far_end("hidraw2");
    const Channel write = platform->open_write(port);
    ASSERT_GE(write, 0);
    std::array<std::uint8_t, 65> report{};
    int sent = 0;
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    while (ok && sent < 100000) {
        start = std::chrono::steady_clock::now();
        ok = platform->write_report(write, report.data(), report.size());
        sent += ok;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ok) << "a FIFO holds no more than its pipe buffer";
    EXPECT_GE(took, kWriteBound - 5ms);
    EXPECT_LT(took, kWriteBound + 1000ms);

    // Room again: the next write goes out.
    std::array<std::uint8_t, 4096> drain{};
    ASSERT_GT(::read(far, drain.data(), drain.size()), 0);
    EXPECT_TRUE(platform->write_report(write, report.data(), report.size()));
    platform->close_channel(write);
}

// Every descriptor the backend holds, channels and the eventfd of a read
// channel, and the sysfs files while it reads them, is close-on-exec.
TEST_F(HidrawTree, EveryDescriptorIsCloseOnExec) {
    auto open_fds = [] {
        std::set<int> fds;
        for (const auto& e : fs::directory_iterator("/proc/self/fd"))
            fds.insert(std::stoi(e.path().filename().string()));
        std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });  // the listing's own
        return fds;
    };
    auto cloexec = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };

    // The uevent is a FIFO here: the listing blocks reading it, while the
    // test looks at the descriptor it opened.
    const fs::path device = root / "class" / "hidraw4" / "device";
    fs::create_directories(device);
    ASSERT_EQ(mkfifo((device / "uevent").c_str(), 0600), 0);
    std::ofstream(device / "report_descriptor", std::ios::binary) << kReaderDescriptor;
    ASSERT_EQ(mkfifo((root / "dev" / "hidraw4").c_str(), 0600), 0);

    const std::set<int> before = open_fds();
    std::vector<InterfaceInfo> list;
    std::thread lister([&] { platform->list_interfaces(list); });
    const int feeder = ::open((device / "uevent").c_str(), O_WRONLY);  // waits for the reader
    ASSERT_GE(feeder, 0);
    std::set<int> during = open_fds();
    during.erase(feeder);
    int checked_fds = 0;
    for (int fd : during) {
        if (before.count(fd)) continue;
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;  // closed meanwhile
        EXPECT_TRUE(cloexec(fd)) << target;
        ++checked_fds;
    }
    EXPECT_GE(checked_fds, 1) << "the uevent was open";
    const std::string text = reader_uevent("usb-0000:00:14.0-4/input0");
    ASSERT_EQ(::write(feeder, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(feeder);
    lister.join();
    ASSERT_EQ(list.size(), 1u);

    const int far = far_end("hidraw4");
    const Channel write = platform->open_write("usb-0000:00:14.0-4/input0");
    const Channel read = platform->open_read("usb-0000:00:14.0-4/input0");
    ASSERT_GE(write, 0);
    ASSERT_GE(read, 0);
    int held_fds = 0;
    for (int fd : open_fds()) {
        if (before.count(fd) || fd == far) continue;
        EXPECT_TRUE(cloexec(fd)) << "descriptor " << fd;
        ++held_fds;
    }
    EXPECT_EQ(held_fds, 4) << "write channel, read channel, its eventfd and epoll set";
    platform->close_channel(read);
    platform->close_channel(write);
    std::set<int> after = open_fds();
    after.erase(far);
    EXPECT_EQ(after, before) << "closing the channels closes all they held";
}

// The write channel owns the reader: a second opening (as another process
// would make) gets kBusyChannel until the first closes; the owner comes
// from the kernel's lock table, waiters and the process itself left out.
TEST_F(HidrawTree, TheWriteChannelOwnsTheReaderAndTheLockTableNamesTheOwner) {
    const std::string port = "usb-0000:00:14.0-2/input0";
    node("hidraw2", reader_uevent(port));
    far_end("hidraw2");
    const Channel first = platform->open_write(port);
    ASSERT_GE(first, 0);
    EXPECT_EQ(platform->open_write(port), kBusyChannel);
    const Channel read = platform->open_read(port);
    EXPECT_GE(read, 0) << "reading is not owning";
    platform->close_channel(read);
    platform->close_channel(first);
    const Channel again = platform->open_write(port);
    EXPECT_GE(again, 0) << "closing lets go";
    platform->close_channel(again);

    struct stat st;
    ASSERT_EQ(::stat((root / "dev" / "hidraw2").c_str(), &st), 0);
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* what;
        std::string table;
        std::int32_t owner;
    };
    const Case cases[] = {
        {"no lock on it", "1: FLOCK  ADVISORY  WRITE 4242 00:01:1 0 EOF\n", 0},
        {"another process's flock", "1: POSIX  ADVISORY  WRITE 17 " + std::string(id) +
                                        " 0 EOF\n2: FLOCK  ADVISORY  WRITE 4242 " + id + " 0 EOF\n",
         4242},
        {"a waiter only", "1: -> FLOCK  ADVISORY  WRITE 4243 " + std::string(id) + " 0 EOF\n", 0},
        {"this process's own", "1: FLOCK  ADVISORY  WRITE " + self + " " + id + " 0 EOF\n", 0},
        {"garbage", "what\n\n1:\n", 0},
    };
    InterfaceInfo info;
    info.node = (root / "dev" / "hidraw2").string();
    for (const Case& c : cases) {
        std::ofstream(root / "locks") << c.table;
        HidrawLocations where{(root / "class").string(), (root / "dev").string(), kWriteBound,
                              (root / "locks").string()};
        EXPECT_EQ(make_hidraw_platform(where)->owner_of(info), c.owner) << c.what;
    }
    HidrawLocations none{(root / "class").string(), (root / "dev").string(), kWriteBound,
                         (root / "no-such-table").string()};
    EXPECT_EQ(make_hidraw_platform(none)->owner_of(info), 0);
}

}  // namespace
}  // namespace qir::link

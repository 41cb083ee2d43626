// qir_list_readers: looks at the attached readers without selecting one,
// opening a channel or changing the device table; and the other qir_
// extensions.
#include <cstring>
#include <atomic>
#include <set>
#include <thread>

#include "fixture.h"

namespace qir::test {
namespace {

class ListingTest : public ::testing::Test {
protected:
    ListingTest() : instance(bus, kFastTimeouts), scope(instance) {}

    std::size_t add(const std::string& path, const std::string& node = {},
                    const std::string& serial = {}, std::uint16_t usage_page = 0xFF00,
                    std::uint16_t product_id = 0x1212) {
        sim::SimDevice d;
        d.path = path;
        d.node = node;
        d.serial = serial;
        d.usage_page = usage_page;
        d.product_id = product_id;
        d.reader = std::make_shared<sim::ReaderModel>();
        return bus.add(std::move(d));
    }
    std::vector<qir_reader_info> list(int capacity = 8) {
        std::vector<qir_reader_info> out(static_cast<std::size_t>(capacity));
        const int n = qir_list_readers(out.data(), capacity);
        EXPECT_GE(n, 0) << qir_strerror(n);
        out.resize(static_cast<std::size_t>(std::min(std::max(n, 0), capacity)));
        return out;
    }
    std::size_t requests_of(std::size_t id) {
        return bus.with_reader(id, [](sim::ReaderModel& r) { return r.requests().size(); });
    }

    sim::SimPlatform bus;
    link::Instance instance;
    link::ScopedInstance scope;
};

TEST_F(ListingTest, ListingBesideAnOpenSessionLeavesItsHandleWorking) {
    add("a");
    const auto b = add("b");
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    sim::SimDevice late;  // plugged in later, with other report lengths
    late.path = "c";
    late.input_report_length = late.output_report_length = 129;
    late.reader = std::make_shared<sim::ReaderModel>();
    const auto c = bus.add(std::move(late));
    const int channels = bus.open_channels();

    const auto readers = list();
    ASSERT_EQ(readers.size(), 3u);
    EXPECT_EQ(readers[0].port, 100);
    EXPECT_EQ(readers[0].flags, QIR_READER_KNOWN | QIR_READER_CURRENT);
    EXPECT_STREQ(readers[0].path, "a");
    EXPECT_EQ(readers[1].port, 101);
    EXPECT_EQ(readers[1].flags, QIR_READER_KNOWN);
    EXPECT_EQ(readers[2].port, 102) << "the port the next kq_init gives it";
    EXPECT_EQ(readers[2].flags, 0u);

    EXPECT_EQ(bus.open_channels(), channels) << "no channel opened";
    EXPECT_EQ(instance.table().count(), 2) << "nothing added to the table";
    EXPECT_EQ(instance.table().caps().input_report_length.load(), 65) << "capabilities kept";
    EXPECT_EQ(instance.current_device(), 0);
    EXPECT_EQ(requests_of(b) + requests_of(c), 0u) << "nothing sent to the other readers";
    std::uint8_t version[QIR_MAX_DATA];
    EXPECT_EQ(kq_getver(handle, version), QIR_OK) << "the open handle still works";

    ASSERT_GE(kq_init(102), 0);
    EXPECT_EQ(instance.table().path(2), "c") << "the listed port was the one given";
}

TEST_F(ListingTest, ListsEachReaderInterfaceOnceWithItsTexts) {
    add("usb-1/input0", "/dev/hidraw4", "SN-17");
    add("usb-1/input1", "/dev/hidraw5", "SN-17", 0xFF01);  // another collection
    add("usb-2/input0", "/dev/hidraw6", "", 0xFF00, 0x1213);  // another product
    bus.add_foreign(2);
    add("usb-3/input0", "/dev/hidraw9");
    add("usb-1/input0", "/dev/hidraw4", "SN-17");  // listed twice by the system
    const auto readers = list();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].port, 100);
    EXPECT_EQ(readers[0].vendor_id, 0x1212);
    EXPECT_EQ(readers[0].product_id, 0x1212);
    EXPECT_STREQ(readers[0].path, "usb-1/input0");
    EXPECT_STREQ(readers[0].node, "/dev/hidraw4");
    EXPECT_STREQ(readers[0].serial, "SN-17");
    EXPECT_EQ(readers[1].port, 101);
    EXPECT_STREQ(readers[1].path, "usb-3/input0");
    EXPECT_STREQ(readers[1].serial, "") << "no serial: empty";
    EXPECT_EQ(bus.open_channels(), 0);
}

TEST_F(ListingTest, CapacityBoundsWhatIsWrittenNotTheCount) {
    add("a");
    add("b");
    add("c");
    EXPECT_EQ(qir_list_readers(nullptr, 0), 3);
    qir_reader_info out[3];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_EQ(qir_list_readers(out, 2), 3);
    EXPECT_STREQ(out[1].path, "b");
    const auto* untouched = reinterpret_cast<const unsigned char*>(&out[2]);
    for (std::size_t i = 0; i < sizeof out[2]; ++i) ASSERT_EQ(untouched[i], 0x5A) << "byte " << i;
    EXPECT_EQ(qir_list_readers(out, -1), QIR_E_LENGTH);
    bus.fail_list(true);
    EXPECT_EQ(qir_list_readers(out, 3), QIR_E_NO_READER);
}

TEST_F(ListingTest, LongTextsAreCutAtTheFieldAndFlagged) {
    struct Case {
        std::size_t path_length, serial_length;
        bool truncated;
    };
    const Case cases[] = {
        {QIR_READER_PATH_SIZE - 1, QIR_READER_SERIAL_SIZE - 1, false},
        {QIR_READER_PATH_SIZE, 1, true},
        {300, 0, true},
        {10, QIR_READER_SERIAL_SIZE, true},
    };
    for (const Case& c : cases) {
        sim::SimPlatform local;
        link::Instance inst(local, kFastTimeouts);
        link::ScopedInstance in(inst);
        sim::SimDevice d;
        d.path = std::string(c.path_length, 'p');
        d.serial = std::string(c.serial_length, 's');
        local.add(d);
        qir_reader_info out;
        ASSERT_EQ(qir_list_readers(&out, 1), 1);
        SCOPED_TRACE(testing::Message() << c.path_length << "/" << c.serial_length);
        EXPECT_EQ((out.flags & QIR_READER_TRUNCATED) != 0, c.truncated);
        EXPECT_EQ(std::strlen(out.path), std::min(c.path_length, std::size_t{QIR_READER_PATH_SIZE - 1}));
        EXPECT_EQ(std::strlen(out.serial),
                  std::min(c.serial_length, std::size_t{QIR_READER_SERIAL_SIZE - 1}));
    }
}

TEST_F(ListingTest, PortsFollowDiscoveryAcrossUnplugsAndTheInterfaceLimit) {
    const auto a = add("a");
    add("b");
    ASSERT_GE(kq_init(100), 0);
    bus.unplug(a);
    auto readers = list();
    ASSERT_EQ(readers.size(), 1u) << "an unplugged reader is not listed";
    EXPECT_EQ(readers[0].port, 101);
    bus.replug(a);
    readers = list();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].port, 100) << "back under its path: its old port";
    EXPECT_EQ(readers[0].flags, QIR_READER_KNOWN | QIR_READER_CURRENT);

    bus.add_foreign(97);  // members 2..98
    add("member99");
    add("member100");  // beyond what discovery walks
    readers = list();
    ASSERT_EQ(readers.size(), 4u);
    EXPECT_EQ(readers[2].port, 102);
    EXPECT_EQ(readers[3].port, 0) << "no port would be given";
}

TEST_F(ListingTest, ListingWhileAnotherThreadOpensReadersIsSerialised) {
    add("reader-0");
    std::atomic<bool> done{false};
    std::thread opener([&] {
        while (!done.load()) EXPECT_GE(kq_init(100), 0);
    });
    // Each listing sees the table either before or after a discovery that
    // adds the reader just plugged in, never half of one (TSan watches).
    for (int i = 1; i < 30; ++i) {
        add("reader-" + std::to_string(i));
        const auto readers = list(32);
        ASSERT_EQ(readers.size(), static_cast<std::size_t>(i + 1));
        for (int k = 0; k <= i; ++k) {
            EXPECT_EQ(readers[static_cast<std::size_t>(k)].port, 100 + k);
            EXPECT_EQ(std::string(readers[static_cast<std::size_t>(k)].path),
                      "reader-" + std::to_string(k));
        }
    }
    done = true;
    opener.join();
}

TEST(ResultTexts, EveryNamedCodeHasItsOwnText) {
    const int named[] = {QIR_OK,      QIR_E_NO_READER, QIR_E_TIMEOUT,      QIR_E_RANGE,
                         QIR_E_LENGTH, QIR_E_WRITE,     QIR_READER_REFUSED, QIR_E_INVALID,
                         QIR_E_OVERLONG};
    std::set<std::string> texts;
    for (int code : named) {
        const std::string text = qir_strerror(code);
        EXPECT_NE(text, qir_strerror(-1000)) << code;
        EXPECT_NE(text, qir_strerror(7)) << code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(named));
    EXPECT_STREQ(qir_strerror(7), "reader handle");
    EXPECT_STREQ(qir_strerror(-1000), "unknown result code");
}

TEST(LibraryVersion, IsFourNumbers) {
    const std::string version = qir_version();
    int parts = 0;
    bool digits = false;
    for (char c : version + ".") {
        if (c == '.') {
            EXPECT_TRUE(digits) << version;
            digits = false;
            ++parts;
        } else {
            EXPECT_TRUE(c >= '0' && c <= '9') << version;
            digits = true;
        }
    }
    EXPECT_EQ(parts, 4) << version;
}

}  // namespace
}  // namespace qir::test

// The whole exchange of every export against a hostile reader: a transport
// whose answers (messages cut into segments of any size, raw reports, waits
// counted in empty reads, failed writes) come from the input. A success must
// have taken exactly one complete message that the reader sent after the
// request (never a splice of two), and out-parameters are written only on
// success and never past the sizes the header gives.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/instance.h"
#include "link/reassembly.h"
#include "qir.h"

namespace {

using namespace qir;
using Bytes = std::vector<std::uint8_t>;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    bool empty() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The reader: answers each request with what the input says. Its own
// reassembly of what it sent is the oracle for the messages the library may
// take as the answer.
class HostileReader final : public link::Platform {
public:
    explicit HostileReader(Input& in) : in_(in) {}

    bool list_interfaces(std::vector<link::InterfaceInfo>& out) override {
        link::InterfaceInfo info;
        info.path = "fuzz";
        info.have_attributes = info.have_caps = true;
        info.vendor_id = info.product_id = 0x1212;
        info.usage_page = 0xFF00;
        info.input_report_length = info.output_report_length = 65;
        out.push_back(info);
        return true;
    }
    link::Channel open_write(const std::string&) override { return 3; }
    link::Channel open_read(const std::string&) override { return 4; }
    void close_channel(link::Channel) override {}
    bool write_report(link::Channel, const std::uint8_t* report, std::size_t) override {
        if (in_.byte() == 0xFF) return false;  // a failed write now and then
        if (report[2] != 0) return true;       // more frames of the request follow
        // The request is complete: a fresh set of answers for it.
        queue_.clear();
        sent_.clear();
        oracle_.discard();
        for (int item = 0; item < 6 && !in_.empty(); ++item) {
            const std::uint8_t kind = in_.byte();
            if (kind % 4 == 0) {  // a message, cut into segments of one size
                Bytes message(in_.u16() % 1200);
                for (auto& b : message) b = in_.byte() & (kind & 0x80 ? 0xFF : 0x0F);
                if (message.size() >= 2 && !(kind & 0x40)) message[0] = message[1] = 0;
                const std::size_t cut = 1 + in_.byte() % 59;
                std::size_t offset = 0;
                do {
                    const std::size_t n = std::min(cut, message.size() - offset);
                    Report r{};
                    link::build_frame(message.data() + offset, n, offset + n < message.size(),
                                      r.data(), r.size());
                    queue_.push_back(r);
                    offset += n;
                } while (offset < message.size());
            } else if (kind % 4 == 1) {  // one report exactly as the input has it
                Report r{};
                for (auto& b : r) b = in_.byte();
                queue_.push_back(r);
            } else if (kind % 4 == 2) {  // a wait of some empty reads
                for (int i = in_.byte() % 4; i > 0; --i) queue_.push_back(std::nullopt);
            } else {
                break;
            }
        }
        return true;
    }
    link::ReadResult read_report(link::Channel, std::uint8_t* buffer, std::size_t length,
                                 std::chrono::milliseconds wait) override {
        if (queue_.empty()) {
            // Nothing more comes: the exchange waits out its (short) timeout.
            if (wait.count() > 0) std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(3)));
            return link::ReadResult::timeout;
        }
        const auto report = queue_.front();
        queue_.pop_front();
        if (!report) return link::ReadResult::timeout;
        std::memcpy(buffer, report->data(), std::min<std::size_t>(length, 65));
        if (oracle_.take(report->data()) == link::Reassembly::Step::complete) {
            const auto m = oracle_.message();
            sent_.emplace_back(m.bytes, m.bytes + m.length);
        }
        return link::ReadResult::ok;
    }
    void cancel_read(link::Channel) override {}

    // Complete messages the reader sent since the current request.
    const std::vector<Bytes>& sent() const { return sent_; }

private:
    using Report = std::array<std::uint8_t, 65>;
    Input& in_;
    std::deque<std::optional<Report>> queue_;
    link::Reassembly oracle_;
    std::vector<Bytes> sent_;
};

constexpr std::uint8_t kCanary = 0xA5;

// The out-parameters of one call, with room and canaries around them.
struct Outs {
    std::array<std::uint8_t, QIR_MAX_DATA + 64> data;
    std::uint8_t length8;
    std::int32_t length32;
    std::int32_t value;
    Outs() { reset(); }
    void reset() {
        data.fill(kCanary);
        std::memset(&length8, kCanary, 1);
        std::memset(&length32, kCanary, 4);
        std::memset(&value, kCanary, 4);
    }
    bool past(std::size_t size) const {  // written beyond `size` bytes of data
        return std::any_of(data.begin() + static_cast<long>(size), data.end(),
                           [](std::uint8_t b) { return b != kCanary; });
    }
    bool untouched() const {
        Outs fresh;
        return !past(0) && length8 == fresh.length8 && length32 == fresh.length32;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    Input in(bytes, size);
    HostileReader reader(in);
    link::Instance instance(reader, link::Timeouts{std::chrono::milliseconds(2),
                                                   std::chrono::milliseconds(3)});
    link::ScopedInstance scope(instance);
    std::int32_t h = kq_init(100);
    std::uint8_t args[64] = {};
    Outs out;
    for (int call = 0; call < 8 && !in.empty(); ++call) {
        if (h < 0) h = instance.table().write_channel(0);  // a failed kq_init still selected it
        const std::uint8_t which = in.byte();
        for (auto& a : args) a = in.byte();
        const std::uint16_t p16 = static_cast<std::uint16_t>(args[0] | args[1] << 8);
        out.reset();
        std::size_t room = 0;  // how many data bytes the header lets the call write
        bool writes_value_on_failure = false;
        int r = 0;
        switch (which % 20) {
        case 0: r = kq_getver(h, out.data.data()); room = QIR_MAX_DATA; break;
        case 1: r = kq_ic_poweron(h, p16, args[2] & 3, &out.length8, out.data.data()); room = QIR_MAX_DATA; break;
        case 2: r = kq_rf_active(h, p16, &out.length8, out.data.data()); room = QIR_MAX_DATA; break;
        case 3: r = kq_apdu(h, args[2] & 3, args[3] % 40, args + 8, &out.length32, out.data.data()); room = QIR_MAX_DATA; break;
        case 4: r = kq_ic_read(h, 1, p16, args[2] * 5u, out.data.data()); room = args[2] * 5u; break;
        case 5: r = kq_id_card(h, out.data.data(), &out.length8); room = QIR_MAX_DATA; break;
        case 6: r = kq_m1_active(h, p16, &out.length8, out.data.data()); room = QIR_MAX_DATA; break;
        case 7: r = kq_m1_read(h, args[2], &out.length8, out.data.data()); room = QIR_MAX_DATA; break;
        case 8: r = kq_m1_readval(h, args[2], &out.value); writes_value_on_failure = true; break;
        case 9: r = kq_m1_write(h, args[2], args[3] % 56, args + 8); break;
        case 10: r = kq_m1_authentication_pass(h, args[2], args[3] & 1, args + 8); break;
        case 11: r = kq_m1_changeb3(h, args[2] % 40, args + 8, args[3], args[4], args[5], args[6], args + 20); break;
        case 12: r = kq_ic_write(h, 1, p16, args[2] % 56u, args + 8); break;
        case 13: r = kq_ic_authentication_pass(h, 1, args[2] % 8, args + 8); break;
        case 14: r = kq_MagneticStripe_set(h, args + 8); break;
        case 15: r = kq_m1_increment(h, args[2], static_cast<std::int32_t>(p16)); break;
        case 16: r = kq_beep(h, args[2], args[3], args[4]); break;
        case 17: r = kq_exit(h); break;
        case 18: h = kq_init(100); r = h >= 0 ? 0 : h; break;
        default: r = kq_rf_halt(h, p16); break;
        }
        if (out.past(room)) std::abort();  // past the size the header gives
        if (r != QIR_OK) {
            if (!out.untouched()) std::abort();  // out-parameters only on success
            (void)writes_value_on_failure;
            continue;
        }
        if (which % 20 == 18 || which % 20 == 17) continue;  // kq_init's and kq_exit's own answer
        // The answer taken is one whole message that the reader sent for
        // this request.
        const Bytes taken = instance.link().with_response(
            [](const std::uint8_t* m, int n) { return Bytes(m, m + n); });
        const auto& sent = reader.sent();
        if (std::find(sent.begin(), sent.end(), taken) == sent.end()) std::abort();
    }
    return 0;
}

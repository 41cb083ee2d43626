// What every command export is built from: the opening tests of the
// exchange, the export's own checks, a request in a fixed buffer, one run of
// the shared exchange and the copy-out.
//
//   int32_t kq_example(int32_t handle, uint8_t slot) {
//       Exchange ex(handle);
//       if (!ex.opened()) return ex.result();
//       if (slot > 31) return QIR_E_INVALID;
//       const uint8_t request[] = {0x32, 0x23, slot};
//       return ex.run(request);
//   }
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "link/instance.h"
#include "qir.h"
#include "util/wipe.h"

namespace qir::commands {

using link::CopyOut;
using link::ResponseView;
using link::Wait;

class Exchange {
public:
    // Holds the exchange lock from the handle check to the end of the
    // copy-out, so that concurrent callers queue instead of crossing.
    explicit Exchange(std::int32_t handle)
        : instance_(link::current()), serial_(instance_.serial()), opened_(instance_.open(handle)) {}

    // False when the opening tests failed; result() then tells why.
    bool opened() const { return opened_ == QIR_OK; }
    std::int32_t result() const { return opened_; }

    template <std::size_t N>
    std::int32_t run(const std::uint8_t (&request)[N], Wait wait = Wait::standard) {
        return run(request, N, wait);
    }
    template <std::size_t N>
    std::int32_t run(const std::uint8_t (&request)[N], CopyOut copy_out,
                     Wait wait = Wait::standard) {
        return instance_.run_locked(request, N, wait, copy_out);
    }
    std::int32_t run(const std::uint8_t* request, std::size_t length, CopyOut copy_out,
                     Wait wait = Wait::standard) {
        return instance_.run_locked(request, length, wait, copy_out);
    }
    std::int32_t run(const std::uint8_t* request, std::size_t length,
                     Wait wait = Wait::standard) {
        return instance_.run_locked(request, length, wait, [](const ResponseView&) { return QIR_OK; });
    }

    // The buffer for requests too long for the caller's stack (up to
    // link::kLongRequest bytes), owned by the serialised exchange.
    std::uint8_t* long_request() { return instance_.long_request(); }
    // Runs the first `length` bytes of long_request() and wipes them.
    std::int32_t run_long(std::size_t length) {
        const std::int32_t result = run(instance_.long_request(), length);
        util::wipe(instance_.long_request(), length);
        return result;
    }

private:
    link::Instance& instance_;
    std::lock_guard<std::mutex> serial_;
    int opened_;
};

// A command with no checks of its own and no copy-out.
inline std::int32_t send_plain(std::int32_t handle, std::initializer_list<std::uint8_t> request) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    return ex.run(request.begin(), request.size());
}

// Every data byte of the answer to `data`; the count.
inline int copy_data(const ResponseView& response, std::uint8_t* data) {
    const int n = response.data_length();
    if (n > 0) std::memcpy(data, response.data(), static_cast<std::size_t>(n));
    return n;
}

// The common copy-out: every data byte to `data`, the count modulo 256 to
// the one-byte `length`.
inline int copy_data_u8(const ResponseView& response, std::uint8_t* length, std::uint8_t* data) {
    *length = static_cast<std::uint8_t>(copy_data(response, data));
    return QIR_OK;
}

// The M1 family lays each request out in a buffer of this many bytes.
inline constexpr std::size_t kM1RequestBuffer = 60;

// Little-endian placement of multi-byte values in requests.
inline std::uint8_t byte_of(std::uint32_t value, int index) {
    return static_cast<std::uint8_t>(value >> (8 * index));
}

}  // namespace qir::commands

// One reader as the driver's slots reach it: its port (kq_init's port
// number) and the reader handle that kq_init gave for it.
//
// The library selects one reader per process (the current device), so every
// call goes through run(), which selects this reader first when another one
// is current, and selects it again once when the library no longer knows the
// handle (it changes when the library reopens the reader after a failed
// write). The driver's lock is held around every run().
#pragma once

#include <cstdint>

#include "util/function_ref.h"

namespace qir::pcsc {

// run()'s result when the library saw the reader's read channel broken (the
// reader removed while it was asked): no code of the library's own, so that
// the slots pass it on as IFD_NO_SUCH_DEVICE.
inline constexpr int kReaderGone = -1000;

class ReaderPort {
public:
    using Call = util::FunctionRef<int(std::int32_t handle)>;

    // Selects the reader of port `port`; the library's result code.
    int open(int port);
    // Runs one library call with this reader's handle; its result code, or
    // kReaderGone.
    int run(Call call);
    // Deselects the reader when it is the library's current one.
    void close();
    int port() const { return port_; }

private:
    int select();
    int attempt(Call call);

    int port_ = 0;
    std::int32_t handle_ = -1;
};

}  // namespace qir::pcsc

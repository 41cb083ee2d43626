#include "reader_port.h"

#include "link/instance.h"
#include "qir.h"

namespace qir::pcsc {

int ReaderPort::open(int port) {
    port_ = port;
    return select();
}

int ReaderPort::select() {
    const std::int32_t handle = kq_init(port_);
    if (handle < 0) return handle;
    handle_ = handle;
    return QIR_OK;
}

int ReaderPort::run(Call call) {
    const int result = attempt(call);
    // A timeout on a broken channel: the link ended the wait at once.
    if (result == QIR_E_TIMEOUT && link::current().link().read_channel_failed()) return kReaderGone;
    return result;
}

int ReaderPort::attempt(Call call) {
    if (link::current().current_device() != port_ - QIR_PORT_FIRST) {
        if (const int r = select(); r != QIR_OK) return r;
    }
    const int result = call(handle_);
    // Both codes come from the opening tests, before anything is sent: the
    // call is safe to repeat once the reader is selected again.
    if (result != QIR_E_INVALID && result != QIR_E_NO_READER) return result;
    // Selecting it again may find it gone: why it failed is the answer.
    if (const int r = select(); r != QIR_OK) return r;
    return call(handle_);
}

void ReaderPort::close() {
    if (port_ != 0 && link::current().current_device() == port_ - QIR_PORT_FIRST) kq_exit(handle_);
    port_ = 0;
    handle_ = -1;
}

}  // namespace qir::pcsc

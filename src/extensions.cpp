// The qir_ extensions that need the library's instance: the listing of the
// attached readers, and the library's own version.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "link/instance.h"
#include "qir.h"

static_assert(sizeof(qir_reader_info) == 464, "qir_reader_info has a fixed layout");

namespace {

// Copies `text` into a zero-terminated field, cut to N - 1 bytes; true when
// it was cut. The field is zero past the text.
template <std::size_t N>
bool copy_text(char (&field)[N], const std::string& text) {
    const std::size_t n = text.size() < N ? text.size() : N - 1;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), n);
    return n < text.size();
}

qir_reader_info describe(const qir::link::ListedReader& reader, int current_device) {
    qir_reader_info out{};
    out.port = reader.device_index >= 0 ? QIR_PORT_FIRST + reader.device_index : 0;
    out.vendor_id = reader.info.vendor_id;
    out.product_id = reader.info.product_id;
    if (reader.known) out.flags |= QIR_READER_KNOWN;
    if (reader.known && reader.device_index == current_device) out.flags |= QIR_READER_CURRENT;
    if (reader.owner != 0) {
        out.flags |= QIR_READER_IN_USE;
        out.owner_pid = reader.owner > 0 ? reader.owner : 0;
    }
    bool cut = copy_text(out.path, reader.info.path);
    cut |= copy_text(out.node, reader.info.node);
    cut |= copy_text(out.serial, reader.info.serial);
    if (cut) out.flags |= QIR_READER_TRUNCATED;
    return out;
}

}  // namespace

extern "C" QIR_API int32_t QIR_CALL qir_list_readers(qir_reader_info* out, int32_t capacity) {
    if (capacity < 0) return QIR_E_LENGTH;
    qir::link::Instance& instance = qir::link::current();
    // The table and the selection are read as kq_init leaves them: a call
    // in flight on another thread ends first.
    std::lock_guard serial(instance.serial());
    std::vector<qir::link::ListedReader> readers;
    try {
        if (!instance.table().list_readers(readers)) return QIR_E_NO_READER;
    } catch (...) {  // no memory for the listing: nothing can be reported
        return QIR_E_NO_READER;
    }
    const std::size_t n = readers.size();
    for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(capacity); ++i) {
        out[i] = describe(readers[i], instance.current_device());
    }
    return static_cast<int32_t>(n);
}

extern "C" QIR_API const char* QIR_CALL qir_version(void) { return QIR_LIBRARY_VERSION; }

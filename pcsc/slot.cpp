#include "slot.h"

#include <algorithm>

#include "qir.h"

namespace qir::pcsc {

RESPONSECODE ifd_result(int qir_result) {
    struct Mapping {
        int qir;
        RESPONSECODE ifd;
    };
    static constexpr Mapping kMappings[] = {
        {QIR_OK, IFD_SUCCESS},
        {QIR_E_TIMEOUT, IFD_RESPONSE_TIMEOUT},
        // Writing fails even after reopening: the reader is gone.
        {QIR_E_WRITE, IFD_NO_SUCH_DEVICE},
        {QIR_E_RANGE, IFD_NO_SUCH_DEVICE},
        {kReaderGone, IFD_NO_SUCH_DEVICE},
    };
    for (const Mapping& m : kMappings)
        if (m.qir == qir_result) return m.ifd;
    return IFD_COMMUNICATION_ERROR;
}

bool Slot::set_atr(std::span<const std::uint8_t> atr) {
    if (atr.size() > atr_.size()) {
        atr_length_ = 0;
        return false;
    }
    std::copy(atr.begin(), atr.end(), atr_.begin());
    atr_length_ = atr.size();
    return true;
}

}  // namespace qir::pcsc

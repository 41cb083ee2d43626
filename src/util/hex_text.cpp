// PLACEHOLDER until the utilities land.
#include <cstring>

#include "qir.h"

extern "C" QIR_API int32_t QIR_CALL kq_stringtohex(qir_string text, uint8_t *out) {
    (void)text;
    std::memset(out, 0, 1024);
    return QIR_E_LENGTH;
}

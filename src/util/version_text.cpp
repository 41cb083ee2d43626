// kq_getdllver: the library's version text, from static storage.
#include "qir.h"

namespace {
constexpr char kVersionText[] = "dll_V2.0.0.1";
}

extern "C" QIR_API qir_string QIR_CALL kq_getdllver(void) {
    return qir_string{kVersionText, static_cast<int32_t>(sizeof kVersionText - 1)};
}

// PLACEHOLDER until the utilities land.
#include "qir.h"

extern "C" QIR_API qir_string QIR_CALL kq_getdllver(void) { return qir_string{"", 0}; }

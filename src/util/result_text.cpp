// qir_strerror: a short text for every result code.
#include "qir.h"

extern "C" QIR_API const char* QIR_CALL qir_strerror(int32_t code) {
    switch (code) {
    case QIR_OK: return "success";
    case QIR_E_NO_READER: return "no reader selected, found, or answering";
    case QIR_E_TIMEOUT: return "no answer from the reader in time";
    case QIR_E_RANGE: return "port number or reader index out of range";
    case QIR_E_LENGTH: return "data length out of range";
    case QIR_E_WRITE: return "writing to the reader failed";
    case QIR_READER_REFUSED: return "the reader refused the command";
    case QIR_E_INVALID: return "wrong reader handle or argument out of range";
    case QIR_E_OVERLONG: return "the reader's answer was too long and was discarded";
    default: return code >= 0 ? "reader handle" : "unknown result code";
    }
}

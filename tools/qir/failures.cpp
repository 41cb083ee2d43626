// The tool's exit statuses, failures and the names and texts of the
// library's result codes.
#include "cli.h"

#include <cerrno>
#include <cstring>

namespace qir::tool {

const char* const kExitTable =
    "Exit status:\n"
    "  0  success\n"
    "  1  the reader, the card or the library refused a command, or a check failed\n"
    "     (a read-back that differs, blocks a dump could not read)\n"
    "  2  usage error: the command line, or a file named on it, is malformed\n"
    "  3  no reader: none found, none at that port, or it may not be opened\n"
    "  4  the reader did not answer in time\n"
    "  5  I/O error: a file or standard output could not be read or written (also\n"
    "     the library, or a state file another run holds), or writing to the\n"
    "     reader failed\n";

void usage_failure(const std::string& message) { throw Failure(kExitUsage, message); }

void io_failure(const std::string& what) { throw Failure(kExitIo, what + ": " + std::strerror(errno)); }

int exit_status_of(std::int32_t code) {
    switch (code) {
        case QIR_OK: return kExitOk;
        case QIR_E_NO_READER:
        case QIR_E_RANGE: return kExitNoReader;
        case QIR_E_TIMEOUT: return kExitTimeout;
        case QIR_E_WRITE: return kExitIo;
        default: return kExitRefused;  // 100, 124, -50: refused
    }
}

const char* result_name(std::int32_t code) {
    static constexpr struct {
        std::int32_t code;
        const char* name;
    } kNames[] = {
        {QIR_OK, "QIR_OK"},           {QIR_E_NO_READER, "QIR_E_NO_READER"},
        {QIR_E_TIMEOUT, "QIR_E_TIMEOUT"}, {QIR_E_RANGE, "QIR_E_RANGE"},
        {QIR_E_LENGTH, "QIR_E_LENGTH"}, {QIR_E_WRITE, "QIR_E_WRITE"},
        {QIR_READER_REFUSED, "QIR_READER_REFUSED"}, {QIR_E_INVALID, "QIR_E_INVALID"},
    };
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    return "";
}

const char* result_text(std::int32_t code) { return qir_strerror(code); }

}  // namespace qir::tool

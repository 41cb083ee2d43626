// M1 sector trailer: key A, the three access bytes, the general-purpose byte
// and key B, written to the trailer block of a sector with the block-write
// command. The bytes go out exactly as given: checking the access bytes is
// the caller's job (inconsistent ones can lock the sector on a real card).
#include "commands/command.h"
#include "util/m1_layout.h"
#include "util/wipe.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_m1_changeb3(int32_t handle, uint8_t sector, const uint8_t *key_a,
                                        uint8_t access0, uint8_t access1, uint8_t access2,
                                        uint8_t gp_byte, const uint8_t *key_b) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (sector >= qir::m1::kSectors) return QIR_E_INVALID;
    constexpr size_t k = qir::m1::kKeySize;
    uint8_t request[kM1RequestBuffer] = {0x32, 0x44, qir::m1::trailer_block(sector)};
    std::memcpy(request + 3, key_a, k);
    request[3 + k] = access0;
    request[4 + k] = access1;
    request[5 + k] = access2;
    request[6 + k] = gp_byte;
    std::memcpy(request + 7 + k, key_b, k);
    const int result = ex.run(request, 7 + 2 * k, Wait::long_wait);
    qir::util::wipe(request, sizeof request);
    return result;
}

}  // extern "C"

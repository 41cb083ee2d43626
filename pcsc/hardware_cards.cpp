// The driver over hardware: the cards are the reader's.
#include "driver.h"

namespace qir::pcsc {

void before_presence_check() {}

}  // namespace qir::pcsc

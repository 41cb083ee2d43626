// The simulated reader as the qir_sim library and the virtual reader ship
// it: housekeeping plus every card unit, with a card of each kind inserted.
#pragma once

#include <memory>

#include "reader_model.h"

namespace qir::sim {

std::shared_ptr<ReaderModel> make_standard_reader();

}  // namespace qir::sim

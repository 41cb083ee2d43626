// The simulated reader as the qir_sim library and the virtual reader ship
// it: housekeeping plus every card unit, with a card of each kind inserted.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cards/mifare_classic.h"
#include "reader_model.h"

namespace qir::sim {

std::shared_ptr<ReaderModel> make_standard_reader();

// The same reader with `m1_card` in the field instead of the sample card
// (when given). With a non-empty `save_to`, the M1 card is written there as
// its raw image (MifareClassic::save: temporary file, then rename) when the
// reader is made and again after every command that changed it, so that
// the card keeps its contents from one process to the next.
std::shared_ptr<ReaderModel> make_standard_reader(std::optional<MifareClassic> m1_card,
                                                  const std::string& save_to);

}  // namespace qir::sim

// Subcommands for the card slots: power, APDU, memory cards, identity card.
#include "cli.h"

namespace qir::tool {

void add_card_commands(std::vector<Subcommand>& table) { (void)table; }

}  // namespace qir::tool

// Subcommands for M1 cards: activation, keys, blocks, values, trailers.
#include "cli.h"

namespace qir::tool {

void add_m1_commands(std::vector<Subcommand>& table) { (void)table; }

}  // namespace qir::tool

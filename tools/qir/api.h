// The 34 exports and the listing and version extensions, loaded at run
// time from libqir (a real reader) or libqir_sim (the simulated reader), as
// an application using the library through a foreign-function interface
// would. The dynamic loading is this header's api.cpp and nothing else.
#pragma once

#include <string>

#include "qir.h"

namespace qir::tool {

struct Api {
#define QIR_TOOL_EXPORT(name) decltype(&::name) name = nullptr;
#include "exports.inc"
#undef QIR_TOOL_EXPORT
};

// Loads the library; on failure returns false and says why in `error`.
bool load_api(bool simulate, Api& api, std::string& error);

}  // namespace qir::tool

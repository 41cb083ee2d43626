#include "api.h"

#include "library.h"

namespace qir::tool {

bool load_api(bool simulate, Api& api, std::string& error) {
    const std::string name = library_name(simulate);
    std::string why;
    Library lib = nullptr;
    for (const std::string& candidate : library_candidates(name))
        if ((lib = open_library(candidate, why))) break;
    if (!lib) {
        error = "cannot load " + name + ": " + why;
        return false;
    }
#define QIR_TOOL_EXPORT(fn)                                                  \
    api.fn = reinterpret_cast<decltype(api.fn)>(library_symbol(lib, #fn));   \
    if (!api.fn) {                                                           \
        error = name + " lacks " #fn;                                        \
        return false;                                                        \
    }
#include "exports.inc"
#undef QIR_TOOL_EXPORT
    return true;
}

}  // namespace qir::tool

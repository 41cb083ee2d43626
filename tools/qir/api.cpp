#include "api.h"

#include <dlfcn.h>

namespace qir::tool {

bool load_api(bool simulate, Api& api, std::string& error) {
    // Found through the tool's run path (the build tree, or ../lib installed).
    const char* name = simulate ? "libqir_sim.so.2" : "libqir.so.2";
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        error = std::string("cannot load ") + name + ": " + (why ? why : "unknown error");
        return false;
    }
#define QIR_TOOL_EXPORT(fn)                                                  \
    api.fn = reinterpret_cast<decltype(api.fn)>(dlsym(lib, #fn));            \
    if (!api.fn) {                                                           \
        error = std::string(name) + " lacks " #fn;                           \
        return false;                                                        \
    }
#include "exports.inc"
#undef QIR_TOOL_EXPORT
    return true;
}

}  // namespace qir::tool

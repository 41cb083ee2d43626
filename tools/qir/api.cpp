#include "api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace qir::tool {

namespace {

std::string executable_dir() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// The library beside an installed tool (../lib...), then in the build tree
// the tool was built in, then wherever the dynamic linker looks. Explicit
// paths, because a run path does not reach dlopen under every runtime.
void* open_library(const std::string& name, std::string& why) {
    const std::string candidates[] = {
        executable_dir() + "/../" QIR_TOOL_INSTALL_LIBDIR "/" + name,
        executable_dir() + "/" QIR_TOOL_BUILD_LIBDIR "/" + name,
        name,
    };
    for (const std::string& c : candidates) {
        if (void* lib = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) return lib;
        const char* e = dlerror();
        why = e ? e : "unknown error";
    }
    return nullptr;
}

}  // namespace

bool load_api(bool simulate, Api& api, std::string& error) {
    const std::string name = simulate ? "libqir_sim.so.2" : "libqir.so.2";
    std::string why;
    void* lib = open_library(name, why);
    if (!lib) {
        error = "cannot load " + name + ": " + why;
        return false;
    }
#define QIR_TOOL_EXPORT(fn)                                                  \
    api.fn = reinterpret_cast<decltype(api.fn)>(dlsym(lib, #fn));            \
    if (!api.fn) {                                                           \
        error = name + " lacks " #fn;                           \
        return false;                                                        \
    }
#include "exports.inc"
#undef QIR_TOOL_EXPORT
    return true;
}

}  // namespace qir::tool

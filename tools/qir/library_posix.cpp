// Loading libraries with dlopen.
#include "library.h"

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

}  // namespace

std::string library_name(bool simulate) { return simulate ? "libqir_sim.so.2" : "libqir.so.2"; }

// Explicit paths, because a run path does not reach dlopen under every runtime.
std::vector<std::string> library_candidates(const std::string& name) {
    return {executable_dir() + "/../" QIR_TOOL_INSTALL_LIBDIR "/" + name,
            executable_dir() + "/" QIR_TOOL_BUILD_LIBDIR "/" + name, name};
}

Library open_library(const std::string& path, std::string& why) {
    if (void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return lib;
    const char* e = dlerror();
    why = e ? e : "unknown error";
    return nullptr;
}

void* library_symbol(Library library, const char* name) { return dlsym(library, name); }

bool close_library(Library library) { return dlclose(library) == 0; }

bool library_loaded(const std::string& path) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return false;
    dlclose(lib);  // the reference NOLOAD took
    return true;
}

}  // namespace qir::tool

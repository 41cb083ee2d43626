// Loading DLLs with LoadLibrary.
#include "library.h"

#include <windows.h>

#include "files/file_io.h"
#include "system.h"

namespace qir::tool {

namespace {

std::string executable_dir() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return {};
    std::string p(path, n);
    return p.substr(0, p.find_last_of("\\/"));
}

}  // namespace

std::string library_name(bool simulate) { return simulate ? "qir_sim.dll" : "qir.dll"; }

// An installed tool has its DLLs beside it; in the build tree they are in
// the top build directory.
std::vector<std::string> library_candidates(const std::string& name) {
    return {executable_dir() + "\\" + name, executable_dir() + "\\" QIR_TOOL_BUILD_LIBDIR "\\" + name,
            name};
}

Library open_library(const std::string& path, std::string& why) {
    if (HMODULE lib = LoadLibraryA(path.c_str())) return lib;
    why = files::system_error_text(GetLastError());
    return nullptr;
}

void* library_symbol(Library library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool close_library(Library library) { return FreeLibrary(static_cast<HMODULE>(library)) != FALSE; }

bool library_loaded(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    return GetModuleHandleA(file.c_str()) != nullptr;
}

}  // namespace qir::tool

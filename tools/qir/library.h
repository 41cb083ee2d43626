// Loading a shared library at run time: the one piece of the tool that
// differs between operating systems (library_posix.cpp, library_windows.cpp).
#pragma once

#include <string>
#include <vector>

namespace qir::tool {

// An opaque handle of a loaded library; nullptr when none.
using Library = void*;

// The file name of the reader library (libqir.so.2 / qir.dll) or of the
// simulated-reader library.
std::string library_name(bool simulate);

// Where the tool looks for the library `name`, in order: beside an installed
// tool, then the build tree the tool was built in, then the system's search.
std::vector<std::string> library_candidates(const std::string& name);

// Loads the library at exactly `path`.
Library open_library(const std::string& path, std::string& why);

// The address of an exported function; nullptr when it lacks it.
void* library_symbol(Library library, const char* name);

// Gives back one reference to the library; false when the system refused.
bool close_library(Library library);

// Whether the library at `path` is still loaded in this process.
bool library_loaded(const std::string& path);

}  // namespace qir::tool

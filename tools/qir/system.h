// The few services of the operating system the tool uses beyond standard
// C++: one implementation per system (system_posix.cpp, system_windows.cpp),
// like the loading of libraries (library.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qir::tool {

// Replaces `path` with `data` through a temporary file beside it, written
// fully, flushed to the disk and renamed over it: a failure never leaves a
// partial file. `private_mode` makes it readable by its owner only (on
// POSIX: mode 0600; on Windows the file has the access rights its directory
// gives). False with `why` (what failed and the system's reason) on failure;
// the temporary file is then gone.
bool replace_file(const std::string& path, const std::vector<std::uint8_t>& data, bool private_mode,
                  std::string& why);

// Whether `stream` (stdin, stderr...) is a terminal.
bool is_terminal(std::FILE* stream);

// Sets or removes a variable of this process's environment, seen by the
// libraries it loads after.
void set_environment(const char* name, const std::string& value);
void unset_environment(const char* name);

// Whether something exists at `path`; whether this process may write it.
bool path_exists(const std::string& path);
bool path_writable(const std::string& path);

// The directory `path` names a file in, with its trailing separator; "."
// for a bare file name.
std::string parent_directory(const std::string& path);

// The system's text for one of its error codes (errno on POSIX,
// GetLastError() on Windows).
std::string system_error_text(unsigned long code);

}  // namespace qir::tool

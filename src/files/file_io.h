// Reading and writing the files the tool and the simulated reader keep
// (card images, state files, dumps): one implementation per system
// (file_io_posix.cpp, file_io_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qir::files {

// Writes `data` to the file `path` names, whole or not at all:
// - a symbolic link is followed: its target is written, the link stays;
// - a regular file (or none yet) is replaced through a temporary file made
//   beside it with O_CREAT|O_EXCL, written fully, flushed to the disk and
//   renamed over it; an existing file keeps its mode (and, where this
//   process may, its owner); a new one gets mode 0600 with `private_mode`
//   (images hold keys), else the usual mode;
// - anything else that exists is written in place, without a rename (a
//   character device, a FIFO a program reads), or refused (a directory, a
//   FIFO nobody reads: writing it would wait for good).
// False with `why` (what failed and the system's reason); the temporary
// file is then gone. On Windows links and modes are left to the system.
bool write_file(const std::string& path, std::span<const std::uint8_t> data, bool private_mode, std::string& why);

// Reads the file at `path`, at most `max_size` + 1 bytes (so that a caller
// tells a file that is too long). A FIFO no program writes reads as empty
// instead of waiting. False with `why` when it cannot be opened or read.
bool read_file(const std::string& path, std::size_t max_size, std::vector<std::uint8_t>& out, std::string& why);

// The system's text for one of its error codes (errno on POSIX,
// GetLastError() on Windows).
std::string system_error_text(unsigned long code);

}  // namespace qir::files

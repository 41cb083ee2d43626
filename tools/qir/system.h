// The few services of the operating system the tool uses beyond standard
// C++: one implementation per system (system_posix.cpp, system_windows.cpp),
// like the loading of libraries (library.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qir::tool {

// Whether `stream` (stdin, stderr...) is a terminal.
bool is_terminal(std::FILE* stream);

// Sets or removes a variable of this process's environment, seen by the
// libraries it loads after.
void set_environment(const char* name, const std::string& value);
void unset_environment(const char* name);

// What is at `path` (a link followed); whether this process may write it.
enum class PathKind { none, regular, other };
PathKind path_kind(const std::string& path);
bool path_writable(const std::string& path);

// The directory `path` names a file in, with its trailing separator; "."
// for a bare file name.
std::string parent_directory(const std::string& path);

// An exclusive lock, held until it goes: on FILE.lock beside the state
// file of a --simulate=FILE run, so that runs on one state file take turns.
// The lock is on a file of its own because the state file itself is
// replaced (renamed over) by every save.
class FileLock {
public:
    FileLock(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    // Removes the lock file (on POSIX; Windows keeps it) and unlocks.
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::intptr_t handle_;
    std::string path_;
};
// Locks the lock file at `path`, made when there is none (mode 0600).
// Waits up to `wait_ms` for another holder; null with `why` after that
// (`busy` set) or when the file cannot be made. A lock file removed by the
// holder before this run got it is made afresh.
std::unique_ptr<FileLock> lock_file(const std::string& path, int wait_ms, std::string& why, bool& busy);
// The file a link at `path` leads to, when it exists; else `path`.
std::string resolved_path(const std::string& path);

}  // namespace qir::tool

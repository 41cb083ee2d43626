// The tool's system services on Windows.
#include "system.h"

#include "files/file_io.h"

#include <windows.h>

#include <io.h>

#include <cstdlib>

namespace qir::tool {

// A console: _isatty() would also say so of NUL and other character devices.
bool is_terminal(std::FILE* stream) {
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != FALSE;
}

// An empty value removes the variable.
void set_environment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

void unset_environment(const char* name) { _putenv_s(name, ""); }

PathKind path_kind(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::none;
    return attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) ? PathKind::other : PathKind::regular;
}

bool path_writable(const std::string& path) { return _access(path.c_str(), 2) == 0; }

std::string parent_directory(const std::string& path) {
    const auto end = path.find_last_of("/\\:");
    return end == std::string::npos ? "." : path.substr(0, end + 1);
}

FileLock::~FileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::unique_ptr<FileLock> lock_file(const std::string& path, int wait_ms, std::string& why, bool& busy) {
    busy = false;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
    for (;;) {
        const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            why = "making " + path + ": " + files::system_error_text(GetLastError());
            return nullptr;
        }
        OVERLAPPED at{};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return std::make_unique<FileLock>(reinterpret_cast<std::intptr_t>(file), path);
        CloseHandle(file);
        if (GetTickCount64() >= deadline) {
            busy = true;
            return nullptr;
        }
        Sleep(10);
    }
}

std::string resolved_path(const std::string& path) { return path; }

}  // namespace qir::tool

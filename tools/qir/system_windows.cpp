// The tool's system services on Windows.
#include "system.h"

#include <windows.h>

#include <io.h>

#include <cstdlib>

namespace qir::tool {

namespace {

// A new file beside `path` that no other program has open: the name has the
// process id and a counter, and CREATE_NEW refuses a name already taken.
HANDLE create_temporary(const std::string& path, std::string& temporary) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%lx.%x", static_cast<unsigned long>(GetCurrentProcessId()),
                      counter++);
        temporary = path + suffix;
        const HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool replace_file(const std::string& path, const std::vector<std::uint8_t>& data, bool /*private_mode*/,
                  std::string& why) {
    const auto failed = [&why](const std::string& what, DWORD code) {
        why = what + ": " + system_error_text(code);
        return false;
    };
    std::string temporary;
    const HANDLE file = create_temporary(path, temporary);
    if (file == INVALID_HANDLE_VALUE) return failed("creating a temporary file beside " + path, GetLastError());
    const auto fail = [&](const std::string& what) {
        const DWORD code = GetLastError();
        CloseHandle(file);
        DeleteFileA(temporary.c_str());
        return failed(what, code);
    };
    std::size_t written = 0;
    while (written < data.size()) {
        const std::size_t left = data.size() - written;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!WriteFile(file, data.data() + written, chunk, &n, nullptr)) return fail("writing " + temporary);
        written += n;
    }
    if (!FlushFileBuffers(file)) return fail("writing " + temporary);
    if (!CloseHandle(file)) {
        const DWORD code = GetLastError();
        DeleteFileA(temporary.c_str());
        return failed("writing " + temporary, code);
    }
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        DeleteFileA(temporary.c_str());
        return failed("renaming " + temporary + " to " + path, code);
    }
    return true;
}

// A console: _isatty() would also say so of NUL and other character devices.
bool is_terminal(std::FILE* stream) {
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != FALSE;
}

// An empty value removes the variable.
void set_environment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

void unset_environment(const char* name) { _putenv_s(name, ""); }

bool path_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool path_writable(const std::string& path) { return _access(path.c_str(), 2) == 0; }

std::string parent_directory(const std::string& path) {
    const auto end = path.find_last_of("/\\:");
    return end == std::string::npos ? "." : path.substr(0, end + 1);
}

std::string system_error_text(unsigned long code) {
    char text[256] = {};
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                       sizeof text, nullptr) == 0)
        std::snprintf(text, sizeof text, "error %lu", code);
    std::string why(text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
    return why;
}

}  // namespace qir::tool

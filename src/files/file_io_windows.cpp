// Card images and state files on Windows.
#include "files/file_io.h"

#include <windows.h>

#include <cstdio>
#include <fstream>

namespace qir::files {

std::string system_error_text(unsigned long code) {
    char text[256] = {};
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                       sizeof text, nullptr) == 0)
        std::snprintf(text, sizeof text, "error %lu", code);
    std::string why(text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
    return why;
}

namespace {

std::string error_text(DWORD code) { return system_error_text(code); }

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

bool write_file(const std::string& path, std::span<const std::uint8_t> data, bool /*private_mode*/, std::string& why) {
    const auto failed = [&why](const std::string& what, DWORD code) {
        why = what + ": " + error_text(code);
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


bool read_file(const std::string& path, std::size_t max_size, std::vector<std::uint8_t>& out, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open " + path + ": " + error_text(GetLastError());
        return false;
    }
    out.assign(max_size + 1, 0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (in.bad()) {
        why = "cannot read " + path;
        return false;
    }
    out.resize(static_cast<std::size_t>(in.gcount()));
    return true;
}

}  // namespace qir::files

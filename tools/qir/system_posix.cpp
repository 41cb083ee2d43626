// The tool's system services on POSIX systems.
#include "system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qir::tool {

bool replace_file(const std::string& path, const std::vector<std::uint8_t>& data, bool private_mode,
                  std::string& why) {
    const auto failed = [&why](const std::string& what) {
        why = what + ": " + std::strerror(errno);
        return false;
    };
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return failed("creating a temporary file beside " + path);
    const auto fail = [&](const std::string& what) {
        const int saved = errno;
        close(fd);
        unlink(temporary.c_str());
        errno = saved;
        return failed(what);
    };
    // mkstemp makes it 0600; a file without keys gets the usual mode.
    if (!private_mode) {
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) return fail("setting the mode of " + temporary);
    }
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("writing " + temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return fail("writing " + temporary);
    if (close(fd) != 0) {
        unlink(temporary.c_str());
        return failed("writing " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return failed("renaming " + temporary + " to " + path);
    }
    return true;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void set_environment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

void unset_environment(const char* name) { unsetenv(name); }

bool path_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool path_writable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

std::string parent_directory(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string system_error_text(unsigned long code) { return std::strerror(static_cast<int>(code)); }

}  // namespace qir::tool

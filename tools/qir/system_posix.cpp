// The tool's system services on POSIX systems.
#include "system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qir::tool {

FileLock::~FileLock() {
    // Removed while still held: a run waiting on it finds it gone and
    // makes a new one.
    unlink(path_.c_str());
    close(static_cast<int>(handle_));
}

std::unique_ptr<FileLock> lock_file(const std::string& path, int wait_ms, std::string& why, bool& busy) {
    busy = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            why = "making " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The holder before may have removed the file after this run
            // opened it: then the lock is on a file nobody else will see.
            struct stat held {}, now {};
            if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
                held.st_dev == now.st_dev)
                return std::make_unique<FileLock>(fd, path);
        } else if (errno != EWOULDBLOCK) {
            why = "locking " + path + ": " + std::strerror(errno);
            close(fd);
            return nullptr;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            busy = true;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string resolved_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void set_environment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

void unset_environment(const char* name) { unsetenv(name); }

PathKind path_kind(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return PathKind::none;
    return S_ISREG(st.st_mode) ? PathKind::regular : PathKind::other;
}

bool path_writable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

std::string parent_directory(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace qir::tool

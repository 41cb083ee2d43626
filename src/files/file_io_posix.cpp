// Card images and state files on POSIX systems.
#include "files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qir::files {

namespace {

bool fail(std::string& why, const std::string& what) {
    why = what + ": " + std::strerror(errno);
    return false;
}

// Writes all of `data` to `fd`.
bool write_all(int fd, std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name a link at `path` leads to, through every link on the way
// (`path` itself when it is none); the last name need not exist yet.
bool resolve(const std::string& path, std::string& target, std::string& why) {
    target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char next[PATH_MAX];
        const ssize_t n = readlink(target.c_str(), next, sizeof next - 1);
        if (n < 0) return fail(why, "following the link " + target);
        const std::string to(next, static_cast<std::size_t>(n));
        target = !to.empty() && to.front() == '/' ? to : directory_of(target) + "/" + to;
    }
    errno = ELOOP;
    return fail(why, "following the link " + path);
}

// Writes into what exists at `path` and is no regular file.
bool write_in_place(const std::string& path, const struct stat& st, std::span<const std::uint8_t> data,
                    std::string& why) {
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return fail(why, "writing " + path);
    }
    // A FIFO that no program reads would hold the open for good.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO) {
            why = "writing " + path + ": it is a FIFO that no program reads";
            return false;
        }
        return fail(why, "opening " + path);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !write_all(fd, data)) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return fail(why, "writing " + path);
    }
    if (close(fd) != 0) return fail(why, "writing " + path);
    return true;
}


}  // namespace

bool write_file(const std::string& path, std::span<const std::uint8_t> data, bool private_mode, std::string& why) {
    // What is no regular file is opened by its own name, so that the
    // system's links (/dev/stdout to a pipe, say) lead where they do.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return write_in_place(path, st, data, why);
    std::string target;
    if (!resolve(path, target, why)) return false;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return fail(why, "examining " + target);
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, st, data, why);

    // mkstemp creates the file with O_CREAT|O_EXCL and mode 0600: a name
    // planted beforehand (a link, say) is never written through.
    std::string temporary = target + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return fail(why, "creating a temporary file beside " + target);
    const auto abandon = [&](const std::string& what) {
        const int saved = errno;
        close(fd);
        unlink(temporary.c_str());
        errno = saved;
        return fail(why, what);
    };
    mode_t mode = 0600;
    if (exists) {
        mode = st.st_mode & 07777;
        // Root replacing a user's file leaves it theirs; others cannot, and
        // then the file becomes theirs, as any new file would.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
    } else if (!private_mode) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) return abandon("setting the mode of " + temporary);
    if (!write_all(fd, data)) return abandon("writing " + temporary);
    if (fsync(fd) != 0) return abandon("writing " + temporary);
    if (close(fd) != 0) {
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return fail(why, "writing " + temporary);
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return fail(why, "renaming " + temporary + " to " + target);
    }
    // The rename itself reaches the disk with the directory.
    const int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool read_file(const std::string& path, std::size_t max_size, std::vector<std::uint8_t>& out, std::string& why) {
    // O_NONBLOCK: opening a FIFO that no program writes returns at once.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot open " + path);
    const auto abandon = [&](const std::string& what) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return fail(why, what);
    };
    struct stat st {};
    if (fstat(fd, &st) != 0) return abandon("cannot read " + path);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return abandon("cannot read " + path);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return abandon("cannot read " + path);
    out.assign(max_size + 1, 0);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("cannot read " + path);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    out.resize(got);
    return true;
}

std::string system_error_text(unsigned long code) { return std::strerror(static_cast<int>(code)); }

}  // namespace qir::files

// The files a command names: written whole or not at all, or to standard
// output for "-"; read up to a bound.
#include "cli.h"

#include "files/file_io.h"

namespace qir::tool {

void write_file_atomically(const std::string& path, const Bytes& data, bool private_mode) {
    if (path == "-") return Output::write(std::string(data.begin(), data.end()));
    std::string why;
    if (!files::write_file(path, data, private_mode, why)) throw Failure(kExitIo, why);
}

Bytes read_file(const std::string& path, std::size_t max_size) {
    Bytes bytes;
    std::string why;
    if (!files::read_file(path, max_size, bytes, why)) throw Failure(kExitIo, why);
    return bytes;
}

}  // namespace qir::tool

/*
 * Loops over read and write until the data, the limit or the end of input is reached, since one
 * call may transfer only part.
 */
#include "base/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/owned_fd.hpp"

namespace expdeployd {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t wrote = write(fd, data.data(), data.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that returns 0 sets no error, so one is supplied for the caller.
            if (wrote == 0) errno = ENOSPC;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

bool read_fd(int fd, std::size_t limit, std::string& bytes) {
    char buffer[65536];
    for (std::size_t got_all = 0; got_all < limit;) {
        // Asking for no more than the remainder keeps the total within limit; bytes read before an
        // error stay in the string.
        const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - got_all));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        got_all += static_cast<std::size_t>(got);
    }
    return true;
}

bool read_bytes(const std::string& path, std::size_t limit, std::string& bytes) {
    // O_NOFOLLOW covers only the last component of the path; links in its parent folders are still
    // followed.
    const owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return false;
    return read_fd(fd.get(), limit, bytes);
}

}  // namespace expdeployd

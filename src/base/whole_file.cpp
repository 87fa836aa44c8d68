#include "base/whole_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.hpp"

namespace expdeployd {

namespace {

// A name part no other temporary is likely to take; O_EXCL settles a clash.
std::string random_part() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static unsigned counter = 0;
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
        bytes[0] = static_cast<unsigned char>(++counter);
    std::string part;
    for (unsigned char b : bytes) part += letters[b % (sizeof letters - 1)];
    return part;
}

}  // namespace

path_parts split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

owned_fd create_temporary(int folder, std::string_view name, std::string& temporary) {
    owned_fd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        // Built in steps: GCC 12 takes the sum of a one-byte literal and a
        // string for an overlapping copy in a Release build.
        temporary.assign(1, '.');
        temporary.append(name).append(1, '.').append(random_part());
        fd.reset(openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid() && errno != EEXIST) break;
    }
    return fd;
}

std::optional<std::string> write_whole_file(const std::string& path, std::string_view text) {
    const auto failure = [&](int error) { return "cannot write " + path + ": " + std::strerror(error); };
    const path_parts parts = split_path(path);
    if (parts.name.empty() || parts.name == "." || parts.name == "..") return failure(EISDIR);
    const owned_fd folder(open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return failure(errno);
    std::string temporary;
    owned_fd file = create_temporary(folder.get(), parts.name, temporary);
    if (!file.valid()) return failure(errno);
    // Read by whoever serves it: the node exporter, a web server.
    bool whole = fchmod(file.get(), 0644) == 0 && write_all(file.get(), text) && fsync(file.get()) == 0;
    int cause = errno;
    if (close(file.release()) != 0 && whole) {
        whole = false;
        cause = errno;
    }
    if (whole && renameat(folder.get(), temporary.c_str(), folder.get(), parts.name.c_str()) == 0) {
        // The rename itself outlives a crash only once the folder is flushed.
        fsync(folder.get());
        return std::nullopt;
    }
    if (whole) cause = errno;
    unlinkat(folder.get(), temporary.c_str(), 0);
    return failure(cause);
}

bool cannot_read(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    close(fd);
    return false;
}

}  // namespace expdeployd

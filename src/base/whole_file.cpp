#include "base/whole_file.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>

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

}  // namespace expdeployd

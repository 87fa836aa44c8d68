#include "expcheck/submit.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "deploy/exec.hpp"

namespace expcheck {

std::string submit_file(std::string_view bytes, const std::string& drop_dir, const std::string& name,
                        std::string& error) {
    // An editor's auto-save name: the daemon passes over it without reading it.
    const std::string temporary = drop_dir + "#" + name + "." + std::to_string(getpid()) + "#";
    const std::string target = drop_dir + name;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return {};
    }
    const bool written = expdeployd::write_all(fd, bytes) && fsync(fd) == 0;
    const int write_error = errno;
    close(fd);
    if (!written) {
        error = "cannot write " + temporary + ": " + std::strerror(write_error);
    } else if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno == EEXIST ? target + " is already there; remove it or give the file another name"
                                : "cannot rename " + temporary + " to " + target + ": " + std::strerror(errno);
    } else {
        return target;
    }
    unlink(temporary.c_str());
    return {};
}

}  // namespace expcheck

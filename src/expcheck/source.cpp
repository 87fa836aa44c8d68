/*
 * Opens a path, makes sure that it is a regular file and reads it up to a limit. The kind is asked
 * of the open descriptor and not of the path, so the file examined is the one read, even if the
 * path is replaced in between.
 */
#include "expcheck/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/constants.hpp"
#include "base/fd_io.hpp"
#include "base/owned_fd.hpp"

namespace expcheck {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

}  // namespace

bool read_source(const std::string& path, std::string& bytes, std::string& problem) {
    const expdeployd::owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    // Opening a directory or a FIFO for reading can succeed, so errno would explain nothing here;
    // the kind found is named instead.
    if (!S_ISREG(st.st_mode)) {
        problem = std::string(kind_of(st.st_mode)) + ", not a regular file: the daemon reads only regular files";
        return false;
    }
    if (!expdeployd::read_fd(fd.get(), expdeployd::MAX_DESCRIPTION_BYTES + 1, bytes)) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace expcheck

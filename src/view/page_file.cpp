/*
 * Puts a text in place of a file through a temporary file and a rename. write_page splits the path
 * and opens its folder, then replace_file_at creates, renames and, on failure, removes the
 * temporary name relative to that one descriptor, so all steps act on the same folder even if its
 * path changes meanwhile.
 */
#include "view/page_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.hpp"
#include "base/owned_fd.hpp"

namespace expdeployd {

namespace {

std::string failure(const std::string& path, int cause) {
    return "cannot write " + path + ": " + std::strerror(cause);
}

// A name part no other writer is likely to take; O_EXCL settles a clash.
std::string random_part() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static unsigned counter = 0;
    unsigned char bytes[8] = {};
    // Without enough random bytes at once, the call does not wait: a counter and the process id's
    // low byte make the name differ instead.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
        bytes[0] = static_cast<unsigned char>(++counter), bytes[1] = static_cast<unsigned char>(getpid());
    std::string part;
    // sizeof counts the closing NUL, hence the 1 taken off: 62 letters, so byte 255 gives index 7,
    // 'h'.
    for (unsigned char b : bytes) part += letters[b % (sizeof letters - 1)];
    return part;
}

}  // namespace

bool replace_file_at(int folder_fd, const std::string& name, std::string_view text, const std::string& shown_path,
                     std::string& error) {
    // A dot name, so that a web server listing the folder passes over it.
    std::string temporary;
    owned_fd fd;
    // Only a name already taken is worth another try; any other cause would meet the next name
    // too.
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        temporary = "." + name + "." + random_part();
        fd.reset(openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) {
        error = failure(shown_path, errno);
        return false;
    }
    // Whatever the umask, a web server must read it.
    bool whole = fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text) && fsync(fd.get()) == 0;
    // Saved now, because close and unlinkat may overwrite errno.
    int cause = errno;
    // close comes first in the condition so that it runs even after a failed write; its own error
    // counts only when nothing failed earlier.
    if (close(fd.release()) != 0 && whole) {
        whole = false;
        cause = errno;
    }
    if (whole && renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0) {
        whole = false;
        cause = errno;
    }
    if (!whole) {
        unlinkat(folder_fd, temporary.c_str(), 0);
        error = failure(shown_path, cause);
        return false;
    }
    // The rename outlives a crash only once the folder is flushed.
    fsync(folder_fd);
    return true;
}

bool write_page(const std::string& path, std::string_view html, std::string& error) {
    const std::size_t slash = path.rfind('/');
    // "page.html" gives folder ".", "/page.html" gives "/", and "/srv/www/page.html" gives
    // "/srv/www".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        error = "cannot write " + path + ": it names a folder, not a file";
        return false;
    }
    const owned_fd folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) {
        error = failure(path, errno);
        return false;
    }
    return replace_file_at(folder_fd.get(), name, html, path, error);
}

}  // namespace expdeployd

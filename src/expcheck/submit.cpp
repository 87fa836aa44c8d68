/*
 * Places a description in the drop folder in two steps: the bytes go into a temporary file in that
 * same folder, which is then renamed to its final name. Staying within one folder keeps the rename
 * on one file system, so the entry appears whole or not at all. A failure on the way removes the
 * temporary file and is told in error.
 */
#include "expcheck/submit.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/accounts.hpp"
#include "base/constants.hpp"
#include "base/fd_io.hpp"
#include "base/owned_fd.hpp"

namespace expcheck {

// The group write bit decides: 1775 has it, so membership is what the user lacks; 0755 does not,
// so the folder itself has to be opened.
std::string who_may_submit(const std::string& drop_dir, mode_t mode, const std::string& owner, const std::string& group) {
    if ((mode & S_IWGRP) != 0)
        return "; only members of the group " + group + " may submit there (an operator adds one with: adduser NAME " +
               group + "; it takes effect at the member's next login)";
    return "; only " + owner + " may write in " + drop_dir + ", not its group " + group +
           " (an operator opens it to the group expdeployd with: chgrp expdeployd " + drop_dir + " && chmod 1775 " +
           drop_dir + ")";
}

std::string submit_file(std::string_view bytes, const std::string& drop_dir, const std::string& name,
                        std::string& error) {
    const std::string target = drop_dir + name;
    const std::string record = target + std::string(expdeployd::STARTED_SUFFIX);
    struct stat st {};
    // Links are not followed, so even a dangling link under the record's name counts as a record.
    if (fstatat(AT_FDCWD, record.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        error = record + " is there, the record of an earlier experiment of that name, which the daemon's "
                         "rename would replace; give the file another name";
        return {};
    }
    // An editor's auto-save name: the daemon passes over it without reading it.
    const std::string temporary = drop_dir + "#" + name + "." + std::to_string(getpid()) + "#";
    // O_EXCL lets the open fail if the name exists, so no other file is overwritten; the process
    // number keeps two submissions running at once apart.
    expdeployd::owned_fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        // Kept at once, because the calls below may change errno.
        const int open_error = errno;
        error = "cannot create " + temporary + ": " + std::strerror(open_error);
        struct stat folder {};
        if ((open_error == EACCES || open_error == EPERM) && stat(drop_dir.c_str(), &folder) == 0)
            error += who_may_submit(drop_dir, folder.st_mode, expdeployd::user_text(folder.st_uid),
                                    expdeployd::group_text(folder.st_gid));
        return {};
    }
    // fchmod sets the mode that the umask may have narrowed at the open. fsync comes before the
    // rename, so that a write error is seen while the entry can still be held back.
    const bool written = fchmod(fd.get(), 0644) == 0 && expdeployd::write_all(fd.get(), bytes) && fsync(fd.get()) == 0;
    // Saved before closing the file, which may set errno itself.
    const int write_error = errno;
    fd.reset();
    if (!written) {
        error = "cannot write " + temporary + ": " + std::strerror(write_error);
    } else if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno == EEXIST ? target + " is already there; remove it or give the file another name"
                                : "cannot rename " + temporary + " to " + target + ": " + std::strerror(errno);
    } else {
        return target;
    }
    // Reached only after a failed write or rename, when the temporary file still has its own name.
    unlink(temporary.c_str());
    return {};
}

}  // namespace expcheck

/*
 * Opens a folder, creating it if asked, and hands back its descriptor only if it belongs to the
 * effective user and nobody else can write in it. On failure the descriptor is invalid and error
 * holds the text.
 */
#include "base/folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace expdeployd {

// Takes a stat result rather than a path, so the caller decides which object is judged. Mode 0755
// passes; 0775 is refused for its group write bit.
std::optional<std::string> untrusted_folder_fault(const struct stat& folder, uid_t uid) {
    if (!S_ISDIR(folder.st_mode)) return std::string("it is not a folder");
    if (folder.st_uid != uid) return "it belongs to uid " + std::to_string(folder.st_uid) + ", not " + std::to_string(uid);
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("others can write in it");
    return std::nullopt;
}

namespace {

// A trailing slash makes the kernel follow a link as the last component,
// whatever O_NOFOLLOW says: "logs/" opens what the link "logs" points to.
std::string without_trailing_slashes(const std::string& path) {
    // "logs//" becomes "logs"; a path of slashes alone has no other character and becomes "/".
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : std::string("/");
    return path.substr(0, end + 1);
}

}  // namespace

owned_fd open_own_folder(const std::string& path, std::optional<mode_t> create_mode, std::string& error) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::string name = without_trailing_slashes(path);
    owned_fd folder(open(name.c_str(), flags));
    if (!folder.valid() && errno == ENOENT && create_mode) {
        // EEXIST means something took the name since the failed open; the second open and the
        // checks below then judge it like any other.
        if (mkdir(name.c_str(), *create_mode) != 0 && errno != EEXIST) {
            // Building the message may change errno, so it is saved first and put back for the
            // caller.
            const int cause = errno;
            error = "cannot create " + path + ": " + std::strerror(cause);
            errno = cause;
            return {};
        }
        folder.reset(open(name.c_str(), flags));
    }
    if (!folder.valid()) {
        // O_NOFOLLOW answers ENOTDIR or ELOOP for a link, whatever it leads to.
        struct stat st {};
        if ((errno == ENOTDIR || errno == ELOOP) && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            error = path + " is a symbolic link; refused";
            // Zero marks a refusal by rule, as opposed to a failed system call.
            errno = 0;
        } else {
            error = "cannot open " + path + ": " + std::strerror(errno);
        }
        return {};
    }
    struct stat st {};
    // Looks at the open descriptor, not the path, so the folder checked is the one returned even
    // if the name is changed meanwhile.
    if (fstat(folder.get(), &st) != 0) {
        const int cause = errno;
        error = "cannot look at " + path + ": " + std::strerror(cause);
        errno = cause;
        return {};
    }
    if (const auto fault = untrusted_folder_fault(st, geteuid())) {
        error = path + ": " + *fault + "; refused";
        errno = 0;
        return {};
    }
    return folder;
}

}  // namespace expdeployd

/*
 * Keeps a folder to one daemon by an exclusive flock on the folder's own descriptor, so that no
 * lock file is needed and the lock goes when the process ends. lock_drop_dir takes it through
 * try_lock_folder and either returns the descriptor or ends the process. When another process has
 * the lock, folder_watcher and flock_holder look for its pid in /proc/locks so that the error can
 * name it. The caller must keep the returned descriptor for as long as it relies on the lock.
 */
#include "watcher/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/report.hpp"
#include "deploy/settings.hpp"

namespace expdeployd {

std::optional<pid_t> flock_holder(std::string_view proc_locks, unsigned dev_major, unsigned dev_minor,
                                  ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 4711 08:02:1234 0 EOF"; waiters carry "->" after the number.
    std::istringstream lines{std::string(proc_locks)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        // On a waiter's line the arrow lands in kind, so the line is skipped here and a process
        // still waiting is not taken for the holder.
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> file)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        char tail = 0;
        // The device numbers are hexadecimal and the inode decimal: 08:10:1234 gives major 8,
        // minor 16, inode 1234. A fourth conversion would mean characters after the inode, so
        // exactly three are accepted.
        if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &major, &minor, &ino, &tail) != 3) continue;
        if (major == dev_major && minor == dev_minor && ino == inode && pid > 0) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

std::optional<pid_t> folder_watcher(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    std::ifstream in("/proc/locks");
    std::ostringstream text;
    text << in.rdbuf();
    return flock_holder(text.str(), major(st.st_dev), minor(st.st_dev), st.st_ino);
}

lock_result try_lock_folder(const std::string& path, owned_fd& folder, std::string& error,
                            std::optional<pid_t>& holder) {
    // Close-on-exec: a playbook that outlives the daemon must not keep the folder locked.
    owned_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        error = std::strerror(errno);
        return lock_result::failed;
    }
    // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK; without it a second daemon would
    // hang here until the first one ended.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        // The lock belongs to the open descriptor, so moving that hands the lock over. On the
        // other outcomes folder is left as it was and fd closes on return.
        folder = std::move(fd);
        return lock_result::locked;
    }
    if (errno != EWOULDBLOCK) {
        error = "cannot lock " + path + ": " + std::strerror(errno);
        return lock_result::failed;
    }
    // Looked up after the failed attempt, so the holder may have let go meanwhile; the answer is
    // still held, with no pid.
    holder = folder_watcher(fd.get());
    return lock_result::held;
}

std::string drop_folder_tried(const std::string& drop_dir, const std::string& working_dir) {
    return "expdeployd: the drop folder tried: " + absolute_folder(drop_dir, working_dir);
}

void exit_drop_folder_missing(std::string_view error, const std::string& drop_dir) {
    char here[PATH_MAX];
    report(severity::error, "Dossier toflash non trouvable: " + std::string(error));
    report(severity::error, drop_folder_tried(drop_dir, getcwd(here, sizeof here) != nullptr ? here : "."));
    std::exit(1);
}

owned_fd lock_drop_dir(const std::string& drop_dir) {
    owned_fd folder;
    std::string error;
    std::optional<pid_t> holder;
    switch (try_lock_folder(drop_dir, folder, error, holder)) {
        case lock_result::locked:
            return folder;
        case lock_result::failed:
            // Both kinds of failure come back as failed and only this prefix tells them apart: a
            // failed open gives the bare system text. It must stay the same as in try_lock_folder.
            if (error.rfind("cannot lock ", 0) == 0) {
                report(severity::error, "expdeployd: " + error + "; not started");
            } else {
                exit_drop_folder_missing(error, drop_dir);
            }
            std::exit(1);
        case lock_result::held:
            break;
    }
    const std::string by = holder ? " (pid " + std::to_string(*holder) + ")" : std::string();
    report(severity::error, "expdeployd: " + drop_dir + " is already watched by another daemon" + by + "; not started");
    std::exit(1);
}

}  // namespace expdeployd

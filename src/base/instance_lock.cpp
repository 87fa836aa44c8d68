#include "base/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/folder.hpp"
#include "base/report.hpp"
#include "base/settings.hpp"
#include "base/whole_number.hpp"

namespace expdeployd {

std::optional<pid_t> flock_holder(std::string_view proc_locks, unsigned dev_major, unsigned dev_minor,
                                  ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 4711 08:02:1234 0 EOF"; waiters carry "->" after the number.
    std::istringstream lines{std::string(proc_locks)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, file;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> mode >> access >> pid >> file)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        char tail = 0;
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

std::optional<uid_t> process_uid(pid_t pid) {
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

lock_result try_lock_folder(const std::string& path, owned_fd& folder, std::string& error,
                            std::optional<pid_t>& holder) {
    // Close-on-exec: a playbook that outlives the daemon must not keep the folder locked.
    owned_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        error = std::strerror(errno);
        return lock_result::failed;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        folder = std::move(fd);
        return lock_result::locked;
    }
    if (errno != EWOULDBLOCK) {
        error = "cannot lock " + path + ": " + std::strerror(errno);
        return lock_result::failed;
    }
    holder = folder_watcher(fd.get());
    return lock_result::held;
}

lock_result try_lock_owner_file(int folder_fd, owned_fd& lock, std::string& error, std::optional<pid_t>& holder) {
    // Close-on-exec, as the drop folder's lock: runs that outlive the daemon do not keep its folders.
    // Root's alone: a user who could open it could hold its flock, and no
    // daemon would start on these folders again.
    owned_fd fd(openat(folder_fd, std::string(OWNER_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() || fchmod(fd.get(), 0600) != 0) {
        error = std::strerror(errno);
        return lock_result::failed;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            error = std::strerror(errno);
            return lock_result::failed;
        }
        // The kernel knows who took it, even before the pid is written over
        // an earlier daemon's; the file tells when the holder is out of this
        // process's sight (another pid namespace).
        holder = folder_watcher(fd.get());
        if (holder) return lock_result::held;
        char text[32];
        const ssize_t got = pread(fd.get(), text, sizeof text, 0);
        std::string_view written(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        if (written.ends_with('\n')) written.remove_suffix(1);
        holder = whole_number<pid_t>(written);
        return lock_result::held;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = std::strerror(errno);
        return lock_result::failed;
    }
    lock = std::move(fd);
    return lock_result::locked;
}

std::string held_folders_text(const std::vector<held_folder>& held) {
    const auto by = [](const std::optional<pid_t>& pid) {
        return pid ? " (pid " + std::to_string(*pid) + ")" : std::string();
    };
    std::string text = "expdeployd: another daemon";
    std::string settings;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const held_folder& folder = held[i];
        if (i == 0) {
            text += by(folder.holder) + " uses";
        } else {
            text += " and";
            settings += " and ";
            if (folder.holder != held[0].holder) text += " another" + by(folder.holder);
        }
        text += " the " + folder.what + " " + folder.path;
        settings += folder.setting;
    }
    return text + ": give this one its own " + settings + "; not started";
}

std::vector<owned_fd> lock_own_folders(const deploy_settings& settings) {
    struct own_folder {
        std::string what, path, setting;
    };
    std::vector<owned_fd> locks;
    std::vector<held_folder> held;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const own_folder& folder : {own_folder{"state folder", with_slash(settings.state_dir), "--state-dir"},
                                     own_folder{"run folder", with_slash(settings.run_dir), "--run-dir"}}) {
        std::string error;
        const owned_fd dir = open_own_folder(folder.path, 0755, error);
        struct stat st {};
        if (!dir.valid() || fstat(dir.get(), &st) != 0) continue;
        // One folder given for both is locked once: a second lock would be refused by the first.
        if (std::find(seen.begin(), seen.end(), std::pair(st.st_dev, st.st_ino)) != seen.end()) continue;
        seen.emplace_back(st.st_dev, st.st_ino);
        owned_fd lock;
        std::optional<pid_t> holder;
        switch (try_lock_owner_file(dir.get(), lock, error, holder)) {
            case lock_result::locked:
                locks.push_back(std::move(lock));
                break;
            case lock_result::held:
                held.push_back({folder.what, folder.path, folder.setting, holder});
                break;
            case lock_result::failed:
                report(severity::error, "expdeployd: cannot lock " + folder.path + std::string(OWNER_LOCK_NAME) + ": " +
                                            error + "; not started");
                std::exit(1);
        }
    }
    if (held.empty()) return locks;
    report(severity::error, held_folders_text(held));
    std::exit(1);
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
            if (error.rfind("cannot lock ", 0) == 0) {
                report(severity::error, "expdeployd: " + error + "; not started");
            } else {
                exit_drop_folder_missing(error, drop_dir);
            }
            std::exit(1);
        case lock_result::held:
            break;
    }
    const std::optional<uid_t> holder_uid = holder ? process_uid(*holder) : std::nullopt;
    if (holder_uid && *holder_uid != 0) {
        // Any user who may list the folder may also flock it: only a process
        // of root's can be a daemon that watches it.
        owned_fd unlocked(open(drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!unlocked.valid()) exit_drop_folder_missing(std::strerror(errno), drop_dir);
        report(severity::warning, "expdeployd: " + drop_dir + ": its lock is held by pid " + std::to_string(*holder) +
                                      " of uid " + std::to_string(*holder_uid) +
                                      ", which is no daemon; watched without the lock");
        return unlocked;
    }
    const std::string by = holder ? " (pid " + std::to_string(*holder) + ")" : std::string();
    report(severity::error, "expdeployd: " + drop_dir + " is already watched by another daemon" + by + "; not started");
    std::exit(1);
}

}  // namespace expdeployd

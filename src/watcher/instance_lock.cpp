#include "watcher/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/report.hpp"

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

void lock_drop_dir(const std::string& drop_dir) {
    // Close-on-exec: a playbook that outlives the daemon must not keep the folder locked.
    const int fd = open(drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        report(severity::error, std::string("Dossier toflash non trouvable: ") + std::strerror(errno));
        std::exit(1);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    const int error = errno;
    if (error != EWOULDBLOCK) {
        report(severity::error, "expdeployd: cannot lock " + drop_dir + ": " + std::strerror(error) + "; not started");
        std::exit(1);
    }
    struct stat st {};
    fstat(fd, &st);
    std::ifstream in("/proc/locks");
    std::ostringstream text;
    text << in.rdbuf();
    const std::optional<pid_t> holder = flock_holder(text.str(), major(st.st_dev), minor(st.st_dev), st.st_ino);
    const std::string by = holder ? " (pid " + std::to_string(*holder) + ")" : std::string();
    report(severity::error, "expdeployd: " + drop_dir + " is already watched by another daemon" + by + "; not started");
    std::exit(1);
}

}  // namespace expdeployd

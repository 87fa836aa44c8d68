#include "deploy/experiment_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/folder.hpp"
#include "deploy/exp_log.hpp"

namespace expdeployd {

owned_fd open_log(const deploy_settings& settings, std::int32_t exp_id, std::string& error) {
    const owned_fd folder = open_own_folder(settings.log_dir, 0755, error);
    if (!folder.valid()) {
        error = "the log folder: " + error;
        return {};
    }
    const std::string path = log_path(settings, exp_id);
    const std::string name = path.substr(path.rfind('/') + 1);
    // Non-blocking, so that a FIFO put in its place cannot hold the daemon.
    owned_fd fd(openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       0644));
    struct stat st {};
    if (!fd.valid() && errno == ENXIO) {
        // What a FIFO without a reader answers a non-blocking open for writing.
        error = "its log " + path + " is not a regular file";
    } else if (!fd.valid()) {
        error = "cannot open its log " + path + ": " + std::strerror(errno);
    } else if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "its log " + path + " is not a regular file";
        fd.reset();
    }
    return fd;
}

}  // namespace expdeployd

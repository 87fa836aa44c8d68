/*
 * Opens an experiment's log and appends to it through a sink, carrying known faults from one
 * writer to the next. The caller owns the log_faults: the constructor reads it to stay quiet about
 * what was already reported, and the destructor stores the updated state, so it must outlive the
 * writer.
 */
#include "deploy/experiment_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/folder.hpp"
#include "base/report.hpp"
#include "experiment/exp_log.hpp"

namespace expdeployd {

owned_fd open_log(const deploy_settings& settings, std::int32_t exp_id, std::string& error) {
    const owned_fd folder = open_own_folder(settings.log_dir, 0755, error);
    if (!folder.valid()) {
        error = "the log folder: " + error;
        return {};
    }
    const std::string path = log_path(settings, exp_id);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, keeping the whole path.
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
        // Checked on the open descriptor, so swapping the file afterwards changes nothing.
        error = "its log " + path + " is not a regular file";
        fd.reset();
    }
    return fd;
}

// Members initialise in declaration order: open_error_ must exist before open_log fills it, and
// file_ before sink_ takes its descriptor.
experiment_log::experiment_log(const deploy_settings& settings, std::int32_t exp_id, std::string about,
                               log_faults& faults, std::string_view lost)
    : faults_(faults),
      about_(std::move(about)),
      file_(open_log(settings, exp_id, open_error_)),
      sink_(file_.get(), log_path(settings, exp_id), settings.log_limit, [this](const std::string& line) {
          if (!faults_.write_failed) report(severity::error, "expdeployd: " + about_ + ": " + line);
          faults_.write_failed = true;
      }) {
    sink_.carry_on_from(faults_.limit_reached, faults_.write_failed);
    if (!file_.valid() && open_error_ != faults_.open_error)
        report(severity::warning, "expdeployd: " + about_ + ": " + open_error_ + "; " + std::string(lost));
    // Stored on success too: for opens ending A, A, empty, A, the first and last are reported.
    faults_.open_error = open_error_;
}

experiment_log::~experiment_log() { faults_ = faults(); }

void experiment_log::append(const deploy_settings& settings, std::int32_t exp_id, const std::string& about,
                            log_faults& faults, std::string_view lines) {
    experiment_log log(settings, exp_id, about, faults,
                       "not noted there: " + std::string(lines.substr(0, lines.find('\n'))));
    log.note(lines);
}

log_faults experiment_log::faults() const {
    // The two flags only accumulate, while open_error_ reflects this writer's own open.
    return {open_error_, faults_.limit_reached || sink_.limit_reached(), faults_.write_failed || sink_.failed()};
}

}  // namespace expdeployd

/*
 * Replaces the metrics file in one step and keeps a lasting failure from being logged after every
 * scan. The text goes through a temporary file beside the target, and the outcome comes back as an
 * optional error string. The caller remembers the last error it reported and compares the next one
 * with it.
 */
#include "status/metrics_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_io.hpp"
#include "base/owned_fd.hpp"
#include "base/report.hpp"
#include "base/whole_file.hpp"

namespace expdeployd {

std::optional<std::string> write_whole_file(const std::string& path, std::string_view text) {
    const auto failure = [&](int error) { return "cannot write " + path + ": " + std::strerror(error); };
    const path_parts parts = split_path(path);
    if (parts.name.empty() || parts.name == "." || parts.name == "..") return failure(EISDIR);
    // Creating, renaming and removing all go through this one descriptor, so they act on the same
    // folder even if its path comes to name another one meanwhile.
    const owned_fd folder(open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return failure(errno);
    std::string temporary;
    owned_fd file = create_temporary(folder.get(), parts.name, temporary);
    if (!file.valid()) return failure(errno);
    // Read by the exporter, which runs as an account of its own.
    bool whole = fchmod(file.get(), 0644) == 0 && write_all(file.get(), text) && fsync(file.get()) == 0;
    // Saved before close, which may overwrite errno; a failure of close itself counts only when
    // the earlier steps succeeded, so the first cause is the one reported.
    int cause = errno;
    if (close(file.release()) != 0 && whole) {
        whole = false;
        cause = errno;
    }
    if (whole && renameat(folder.get(), temporary.c_str(), folder.get(), parts.name.c_str()) == 0) {
        // The rename itself outlives a crash only once the folder is flushed.
        fsync(folder.get());
        return std::nullopt;
    }
    // Still whole here means that the rename failed; its errno is taken before unlinkat can change
    // it.
    if (whole) cause = errno;
    unlinkat(folder.get(), temporary.c_str(), 0);
    return failure(cause);
}

void metrics_file::write(const daemon_metrics& metrics) {
    if (path_.empty()) return;
    const std::optional<std::string> error = write_whole_file(path_, metrics_text(metrics));
    if (!error) {
        reported_.clear();
        return;
    }
    // The text holds both path and cause: a full disk met on three scans is reported once, but a
    // permission error after it is reported anew.
    if (*error == reported_) return;
    reported_ = *error;
    report(severity::error, "expdeployd: the metrics file: " + *error + "; tried again after each scan");
}

}  // namespace expdeployd

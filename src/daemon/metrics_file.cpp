/*
 * Writes the metrics text to the configured path and reports a failure only when its message
 * differs from the one reported last.
 */
#include "daemon/metrics_file.hpp"

#include "base/report.hpp"
#include "base/whole_file.hpp"

namespace expdeployd {

void metrics_file::write(const daemon_metrics& metrics) {
    if (path_.empty()) return;
    const std::optional<std::string> error = write_whole_file(path_, metrics_text(metrics));
    if (!error) {
        // Forgetting the message lets the same failure be reported again later.
        reported_.clear();
        return;
    }
    if (*error == reported_) return;
    reported_ = *error;
    report(severity::error, "expdeployd: the metrics file: " + *error + "; tried again after each scan");
}

}  // namespace expdeployd

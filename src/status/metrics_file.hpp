// The metrics file that the node exporter's textfile collector reads,
// written whole after each scan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "status/metrics.hpp"

namespace expdeployd {

// Puts text in place at path whole: written to a new temporary file in the
// same folder, flushed to disk, then renamed over path, so that a reader
// sees the old text or the new one and never a part. A symbolic link at
// path is replaced, never followed; the folder may belong to anyone. The
// error, naming path, when it could not.
std::optional<std::string> write_whole_file(const std::string& path, std::string_view text);

// The daemon's metrics file: each failure to write it is reported once,
// until a write works again.
class metrics_file {
public:
    explicit metrics_file(std::string path) : path_(std::move(path)) {}

    // Writes the metrics to the file, when a path was given.
    void write(const daemon_metrics& metrics);

private:
    std::string path_;
    std::string reported_;  // the failure reported last, until a write works
};

}  // namespace expdeployd

// The metrics file that the node exporter's textfile collector reads,
// written whole after each scan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "deploy/metrics.hpp"

namespace expdeployd {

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

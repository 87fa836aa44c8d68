// The daemon's metrics and the file the site's monitoring reads them from.
#pragma once

#include "daemon/metrics_file.hpp"
#include "deploy/metrics.hpp"

namespace expdeployd {

struct published_metrics {
    daemon_metrics values;
    metrics_file file;  // written after each scan
};

}  // namespace expdeployd

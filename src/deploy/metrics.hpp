// What the daemon counts and measures for the site's monitoring, and the
// text the node exporter's textfile collector reads it from.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "record/rows.hpp"

namespace expdeployd {

// Counts of commands by how they ended, as end_result words them.
struct result_counts {
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    std::uint64_t timeout = 0;
};

// Counts of playbook ends by how they came.
struct playbook_end_counts {
    std::uint64_t ok = 0;          // ended by itself with status 0
    std::uint64_t failed = 0;      // ended by itself otherwise, or how is not known
    std::uint64_t booked_end = 0;  // ended by the daemon at its booked end
    std::uint64_t cancelled = 0;   // ended by the daemon for its owner
};

// The descriptions in the drop folder by state, as the last scan found them.
struct queue_counts {
    std::uint64_t waiting = 0;   // their start has not come
    std::uint64_t due = 0;       // their start has come and they are not deployed yet
    std::uint64_t settling = 0;  // changed within the settle time, not read yet
    std::uint64_t held = 0;      // due, held back until their hosts are free
    std::uint64_t refused = 0;
};

// Everything the daemon exports. The counts start at 0 with the daemon, as
// counters do; the gauges tell the state as the last scan left it.
struct daemon_metrics {
    std::string version;
    std::time_t started = 0;  // the daemon's start
    // When the last scan ended, in seconds since the epoch, and how long it took.
    double last_scan_time = 0;
    double last_scan_seconds = 0;
    queue_counts queue{};
    std::uint64_t running = 0;  // experiments whose playbook runs
    std::uint64_t held = 0;     // experiments held back until their hosts are free
    std::uint64_t deployments = 0;
    result_counts pushes{};
    result_counts compiles{};  // those that ran: not those found not needed
    playbook_end_counts playbook_ends{};
};

// Counts one command's end under the result end_result gave it ("ok",
// "failed" or "timeout"; any other word counts as failed).
void count_result(result_counts& counts, std::string_view result);

// Counts one playbook's end: how it came, and its wait status when known.
void count_playbook_end(playbook_end_counts& counts, playbook_end_kind how, std::optional<int> wait_status);

// The metrics in the Prometheus text exposition format: each metric with
// its HELP and TYPE lines, names beginning "expdeployd_", label values
// escaped.
std::string metrics_text(const daemon_metrics& metrics);

// The label value as the exposition format writes it between its double
// quotes: a backslash, a double quote and a line break escaped.
std::string label_value(std::string_view value);

}  // namespace expdeployd

// The queue as the bed's views draw it: the chart and the status page that
// expq prints and the daemon keeps up to date, from one reading of the drop
// folder and the record.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bed/chart_booking.hpp"
#include "bed/daemon_place.hpp"
#include "bed/node_list.hpp"
#include "bed/nodes.hpp"
#include "bed/queue.hpp"

namespace expdeployd {

// The queue at now as expq lists it (record read, due ones on hosts outside
// the node list refused, held ones and clashes marked), whether a daemon
// watches it, and the node list; problem tells what could not be read.
struct queue_reading {
    std::vector<queue_entry> entries;
    std::optional<pid_t> watcher;
    bool listed = false;  // the drop folder could be listed
    std::vector<node_drain> drains;  // the nodes out of service
    std::optional<site_nodes> nodes;  // the site's node list, when it has one
    std::string nodes_problem;        // why the node list's file could not be used; empty when it could
};
queue_reading read_bed_queue(const daemon_place& place, std::time_t now, bool all, std::string& problem);

// The entry as the views draw it, its log in log_dir.
bed_booking bed_booking_of(const queue_entry& item, const std::string& log_dir);

std::vector<bed_booking> bed_bookings_of(const std::vector<queue_entry>& entries, const std::string& log_dir);

// Each host's latest pushes, as the record in state_dir holds them, for the
// node views: of the hosts given, or of those the bookings book.
std::vector<host_pushes> recent_pushes_of(const std::string& state_dir, const std::vector<std::string>& hosts);
std::vector<host_pushes> recent_pushes_of(const std::string& state_dir, const std::vector<bed_booking>& bookings);

// The bed's status page at now: the bookings over window, the queue below,
// the drained hosts marked.
std::string bed_page(const std::vector<bed_booking>& bookings, time_window window, std::time_t now,
                     std::span<const node_drain> drains = {});

}  // namespace expdeployd

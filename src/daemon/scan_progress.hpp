// What one scan of the drop folder gathers as it goes, begun afresh by each.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bed/booking.hpp"
#include "deploy/metrics.hpp"

namespace expdeployd {

struct scan_progress {
    // What this scan deployed so far, which holds its hosts for the rest of it.
    std::vector<booking> deployed;
    // Descriptions a request withdrew while this scan ran: the listing may
    // still give their names, which then name nothing.
    std::set<std::string, std::less<>> withdrawn;
    // The drop folder's descriptions by state, as this scan found them.
    queue_counts queue{};
};

}  // namespace expdeployd

// Reading the queue from the drop folder and the daemon's record.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/constants.hpp"
#include "bed/queue.hpp"
#include "bed/queue_record.hpp"

namespace expdeployd {

struct queue_sources {
    std::string drop_dir;
    int settle_seconds = SETTLE_SECONDS;
    const queue_record* record = nullptr;  // nullptr: read without one
};

// Adds an entry for each file in the drop folder that the daemon looks at,
// as it stands at now, in the order the folder lists them; then one for
// each running experiment of the record whose file has gone, and one for
// each description it withdrew. False, with errno set, when the folder
// cannot be listed.
bool read_queue(const queue_sources& sources, std::time_t now, std::vector<queue_entry>& entries);

}  // namespace expdeployd

// Reading the queue from the drop folder and the log folder.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "base/fd_io.hpp"
#include "deploy/settings.hpp"
#include "expq/queue.hpp"

namespace expdeployd {

// Adds an entry for each file in the drop folder that the daemon looks at,
// as it stands at now; false, with errno set, when the folder cannot be listed.
bool read_queue(const deploy_settings& settings, std::time_t now, std::vector<queue_entry>& entries);

}  // namespace expdeployd

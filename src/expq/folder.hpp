// Reading the queue from the drop folder and the log folder.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "deploy/settings.hpp"
#include "expq/queue.hpp"

namespace expdeployd {

// At most limit bytes of the file, never through a symbolic link; false,
// with errno set, when it cannot be read.
bool read_bytes(const std::string& path, std::size_t limit, std::string& bytes);

// Adds an entry for each file in the drop folder that the daemon looks at,
// as it stands at now; false, with errno set, when the folder cannot be listed.
bool read_queue(const deploy_settings& settings, std::time_t now, std::vector<queue_entry>& entries);

}  // namespace expdeployd

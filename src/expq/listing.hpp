// The queue as expq prints it.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/times.hpp"
#include "expq/queue.hpp"

namespace expdeployd {

// One line per entry, with its reasons and clashes on indented lines below.
std::string listing_text(const std::vector<queue_entry>& entries, std::time_t now);

// One JSON array, one object per entry (built with expq alone).
std::string listing_json(const std::vector<queue_entry>& entries);

}  // namespace expdeployd

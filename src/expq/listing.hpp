// The queue as expq prints it.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "expq/queue.hpp"

namespace expdeployd {

// The time in the local zone as ISO 8601 with its offset: "2026-12-23T10:00:00+01:00".
std::string iso_local(std::time_t when);

// A length of time as "2 d 3 h 5 min", "1 h 30 min", "45 s".
std::string span_text(long long seconds);

// One line per entry, with its reasons and clashes on indented lines below.
std::string listing_text(const std::vector<queue_entry>& entries, std::time_t now);

// One JSON array, one object per entry (built with expq alone).
std::string listing_json(const std::vector<queue_entry>& entries);

}  // namespace expdeployd

// The one place where times and lengths of time become text.
#pragma once

#include <ctime>
#include <string>

namespace expdeployd {

// The time as "2026-12-22T11:50:16Z".
std::string utc_stamp(std::time_t when);

// The time in the local zone as ISO 8601 with its offset: "2026-12-23T10:00:00+01:00".
std::string iso_local(std::time_t when);

// The time in the local zone to the minute: "2026-12-23 10:00 +0100".
std::string local_minutes(std::time_t when);

// A length of time as "2 d 3 h 5 min", "1 h 30 min", "45 s".
std::string span_text(long long seconds);

}  // namespace expdeployd

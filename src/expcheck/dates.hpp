// Start dates and durations as expcheck explains them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace expcheck {

// A point in time as the local clock shows it: "2024-03-01 14:30 CET".
std::string local_text(std::time_t when);

// A span of seconds in days, hours and minutes ("1 d 2 h 5 min"), seconds
// only for spans under an hour.
std::string span_text(long long seconds);

// "5400 seconds (1 h 30 min)".
std::string duration_text(std::int32_t seconds);

// What a reader of the description should know about how the daemon reads
// this start date: a part it ignores, a day that does not exist, a start in
// summer time. Empty when the date is read as written, or is read in a way
// these explanations do not follow.
std::vector<std::string> explain_date(const std::string& date);

}  // namespace expcheck

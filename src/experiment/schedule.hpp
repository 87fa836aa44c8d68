// When an experiment starts and how long it lasts.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "experiment/deployable.hpp"
#include "experiment/experiment.hpp"

namespace expdeployd {

// The start written in date ("%Y-%m-%dT%H:%M", parsed as far as it fits),
// taken as the local zone's standard time all year round.
std::time_t start_time(const std::string& date);

// True once the experiment's start time has come (a start equal to now counts).
bool start_has_come(const deployable& exp, std::time_t now);

// Prints "Starting deployment of ..." on standard output.
void print_start_message(const deployable& exp);

// 1 while the start time lies after now; 0 once it has come, after printing
// the start message.
int check_date(const deployable& exp, std::time_t now);
int check_date(const deployable& exp);

// Seconds in a duration written hours:minutes; empty when the text has no
// hours, no colon after them or nothing after that colon, or when the seconds
// do not fit in a signed 32-bit number.
std::optional<std::int32_t> parse_duration(std::string_view time);

// The experiment's duration in seconds (0 when it has none).
int process_time(const experiment& exp);

// The booked end of a deployment begun at began for duration_seconds. Never
// before it began: a booking of no length, or less, gets the grace alone.
std::time_t booked_end_of(std::time_t began, std::int64_t duration_seconds);

}  // namespace expdeployd

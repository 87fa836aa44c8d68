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

// The time in the local zone to the minute with the zone's abbreviation,
// the year in at least four digits: "2026-12-23 10:00 CET", "0009-12-31 00:00 LMT".
std::string local_zone_minutes(std::time_t when);

// Calendar fields as a date and time to the minute, the year in at least four
// digits and between the two the given byte: "2027-03-01T14:30" for 'T'.
std::string civil_minutes(const std::tm& fields, char between);

// The time of day of calendar fields to the minute: "14:30".
std::string clock_minutes(const std::tm& fields);

// A length of time as "2 d 3 h 5 min", "1 h 30 min", "45 s".
std::string span_text(long long seconds);

}  // namespace expdeployd

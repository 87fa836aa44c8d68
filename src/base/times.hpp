// The one place where times and lengths of time become text.
#pragma once

#include <ctime>
#include <string>
#include <unordered_map>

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

// local_zone_minutes for many times in a row, the same texts made faster:
// the zone is read once for each quarter hour met (zones move their clocks
// on quarter hours), and directly for a time in a zone that does not.
class zone_minutes_memo {
public:
    // Appends local_zone_minutes(when) to out.
    void append(std::string& out, std::time_t when);
    std::string text(std::time_t when) {
        std::string out;
        append(out, when);
        return out;
    }

private:
    struct quarter {
        std::string before_minute;  // "2026-12-23 10:"
        int minute = 0;             // the quarter's first minute on the local clock
        std::string after_minute;   // " CET"
        bool whole = true;          // false: the zone's offset is no whole quarter hour
    };
    std::unordered_map<long long, quarter> quarters_;
};

// Calendar fields as a date and time to the minute, the year in at least four
// digits and between the two the given byte: "2027-03-01T14:30" for 'T'.
std::string civil_minutes(const std::tm& fields, char between);

// The time of day in the local zone to the second: "12:00:01".
std::string local_clock(std::time_t when);

// The time of day of calendar fields to the minute: "14:30".
std::string clock_minutes(const std::tm& fields);

// A length of time as "2 d 3 h 5 min", "1 h 30 min", "45 s".
std::string span_text(long long seconds);

}  // namespace expdeployd

#include "experiment/schedule.hpp"

#include <limits>

#include "base/report.hpp"
#include "experiment/number.hpp"

namespace expdeployd {

namespace {

std::tm parse_start(const std::string& date) {
    std::tm fields{};
    // A partial parse keeps the fields read up to where it stopped; the rest stay zero.
    strptime(date.c_str(), "%Y-%m-%dT%H:%M", &fields);
    fields.tm_isdst = 0;
    return fields;
}

// Zone offsets stay within a day, so a start that lies further ahead than
// this when its fields are read as UTC lies ahead in every zone.
constexpr std::int64_t zone_margin = 3 * 24 * 3600;

// The parsed fields read as UTC. strptime stores only months 0-11, days 0-31,
// hours 0-23 and minutes 0-59; a day 0 is the last day of the month before,
// as in the local-time conversion.
std::int64_t utc_seconds(const std::tm& fields) {
    // Days from 1970-01-01 to the first of the month, proleptic Gregorian calendar.
    const int month = fields.tm_mon + 1;
    const std::int64_t year = std::int64_t{fields.tm_year} + 1900 - (month <= 2);
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const std::int64_t days = era * 146097 + day_of_era - 719468 + fields.tm_mday - 1;
    return days * 86400 + std::int64_t{fields.tm_hour} * 3600 + std::int64_t{fields.tm_min} * 60;
}

}  // namespace

std::time_t start_time(const std::string& date) {
    std::tm fields = parse_start(date);
    return std::mktime(&fields);
}

bool start_has_come(const deployable& exp, std::time_t now) {
    std::tm fields = parse_start(exp.date());
    // The local-time conversion looks at the zone file every time; most waiting
    // descriptions lie days ahead and are answered without it.
    if (utc_seconds(fields) - zone_margin > std::int64_t{now}) return false;
    return std::mktime(&fields) <= now;
}

void print_start_message(const deployable& exp) {
    announce("Starting deployment of \"[" + std::to_string(exp.exp_id()) + "] " + exp.name() + "\" ...");
}

int check_date(const deployable& exp, std::time_t now) {
    if (!start_has_come(exp, now)) return 1;
    print_start_message(exp);
    return 0;
}

int check_date(const deployable& exp) { return check_date(exp, std::time(nullptr)); }

std::optional<std::int32_t> parse_duration(std::string_view time) {
    const std::size_t start = time.find_first_not_of(':');
    if (start == std::string_view::npos) return std::nullopt;
    time.remove_prefix(start);
    const std::size_t colon = time.find(':');
    if (colon == std::string_view::npos || colon + 1 == time.size()) return std::nullopt;
    const auto hours = parse_int32(time.substr(0, colon));
    const auto minutes = parse_int32(time.substr(colon + 1));
    if (!hours || !minutes) return std::nullopt;
    const std::int64_t seconds = std::int64_t{*hours} * 3600 + std::int64_t{*minutes} * 60;
    if (seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(seconds);
}

int process_time(const experiment& exp) {
    return exp.time ? parse_duration(*exp.time).value_or(0) : 0;
}

std::time_t booked_end_of(std::time_t began, std::int64_t duration_seconds) {
    return began + std::max<std::int64_t>(duration_seconds, 0);
}

}  // namespace expdeployd

#include "expcheck/dates.hpp"

#include <cstdio>

#include "deploy/schedule.hpp"
#include "expcheck/text.hpp"

namespace expcheck {

namespace {

// The year with at least four digits, as in the description ("0009", not "9").
std::string year_text(const std::tm& fields) {
    char year[32];
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(fields.tm_year) + 1900);
    return year;
}

std::string civil_text(const std::tm& fields, bool with_t) {
    char text[64];
    std::strftime(text, sizeof text, with_t ? "-%m-%dT%H:%M" : "-%m-%d %H:%M", &fields);
    return year_text(fields) + text;
}

// The start date read as the daemon's date parser reads "%Y-%m-%dT%H:%M",
// one conversion at a time, so that it is known how far the parse went.
struct date_reading {
    std::tm fields{};
    int steps = 0;  // conversions and separators that matched, of 9
    std::size_t used = 0;
};

constexpr int date_steps = 9;

date_reading read_date(const std::string& date) {
    static constexpr const char* steps[date_steps] = {"%Y", "-", "%m", "-", "%d", "T", "%H", ":", "%M"};
    date_reading reading;
    const char* at = date.c_str();
    for (const char* step : steps) {
        const char* next = strptime(at, step, &reading.fields);
        if (next == nullptr) break;
        at = next;
        ++reading.steps;
    }
    reading.used = static_cast<std::size_t>(at - date.c_str());
    return reading;
}

}  // namespace

std::string local_text(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, "-%m-%d %H:%M %Z", &local);
    return year_text(local) + text;
}

std::string span_text(long long seconds) {
    const long long days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60,
                    rest = seconds % 60;
    std::string out;
    const auto part = [&](long long value, const char* unit) {
        if (value == 0) return;
        if (!out.empty()) out += ' ';
        out += std::to_string(value) + ' ' + unit;
    };
    part(days, "d");
    part(hours, "h");
    part(minutes, "min");
    if (days == 0 && hours == 0) part(rest, "s");
    return out.empty() ? "0 s" : out;
}

std::string duration_text(std::int32_t seconds) {
    std::string out = std::to_string(seconds) + " seconds";
    if (seconds >= 60) out += " (" + span_text(seconds) + ")";
    return out;
}

std::vector<std::string> explain_date(const std::string& date) {
    std::vector<std::string> notes;
    const std::time_t start = expdeployd::start_time(date);
    date_reading reading = read_date(date);
    std::tm written = reading.fields;
    written.tm_isdst = 0;
    if (std::mktime(&written) != start) return notes;  // not read as the daemon reads it: say nothing

    if (reading.steps == 0) {
        notes.push_back("date " + quoted(date) + " cannot be read as YYYY-MM-DDTHH:MM: the daemon takes "
                        "1899-12-31 00:00 instead, long past, so the experiment starts at once");
        return notes;
    }
    if (reading.steps < date_steps) {
        std::string message = "date " + quoted(date) + " is read only as far as " +
                              quoted(std::string_view(date).substr(0, reading.used));
        if (!trim(std::string_view(date).substr(reading.used)).empty()) message += ", the rest is ignored";
        notes.push_back(message + ": the start is " + local_text(start));
    } else {
        const std::string_view rest = std::string_view(date).substr(reading.used);
        if (!trim(rest).empty()) notes.push_back("the rest of date after the minutes, " + quoted(rest) + ", is ignored");
        std::tm carried = reading.fields;
        timegm(&carried);
        if (carried.tm_year != reading.fields.tm_year || carried.tm_mon != reading.fields.tm_mon ||
            carried.tm_mday != reading.fields.tm_mday)
            notes.push_back("date " + quoted(date) + " does not exist: it carries over to " +
                            civil_text(carried, false));
    }
    std::tm wall{};
    localtime_r(&start, &wall);
    if (wall.tm_isdst > 0) {
        std::tm fields = reading.fields;
        const std::time_t as_written = timegm(&fields);
        std::tm wall_copy = wall;
        const std::time_t shift = timegm(&wall_copy) - as_written;
        const std::time_t meant = as_written - shift;
        std::tm suggestion{};
        gmtime_r(&meant, &suggestion);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M", &wall);
        char intended[16];
        std::strftime(intended, sizeof intended, "%H:%M", &fields);
        notes.push_back("date " + quoted(date) + " falls in summer time, but the daemon takes every date as "
                        "standard time: the experiment starts at " + clock + " by the clock; write " +
                        civil_text(suggestion, true) + " to start at " + intended);
    }
    return notes;
}

}  // namespace expcheck

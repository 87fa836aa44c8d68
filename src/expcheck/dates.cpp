/*
 * Turns a start date into messages about what the daemon makes of it. explain_date parses the text
 * again step by step through read_date, and speaks only when the result is the same time as
 * expdeployd::start_time gives. A date read in part goes to partly_read, which ends its error with
 * the proposal from fix_for. A complete date is checked for leftovers, a carried day and summer
 * time. passed_start instead takes a time already computed, and shares the long_past threshold
 * with partly_read.
 */
#include "expcheck/dates.hpp"

#include "base/constants.hpp"
#include "base/plural.hpp"
#include "base/times.hpp"
#include "expcheck/date_guess.hpp"
#include "expcheck/text.hpp"
#include "experiment/schedule.hpp"

namespace expcheck {

namespace {

using expdeployd::local_zone_minutes;

// The start date read as the daemon's date parser reads "%Y-%m-%dT%H:%M",
// one conversion at a time, so that it is known how far the parse went.
struct date_reading {
    // Starts zeroed, so a field that no step reached stays 0; a day of 0 makes mktime go back to
    // the last day of the month before.
    std::tm fields{};
    int steps = 0;  // conversions and separators that matched, of 9
    // Bytes consumed by the matched steps, hence also the offset at which an ignored rest begins.
    std::size_t used = 0;
};

constexpr int date_steps = 9;

// Each strptime call goes on where the last one stopped and fills the same fields, so a failure
// keeps what was read before it. "2024-03-01 14:30" matches five steps and 10 bytes, then fails at
// "T".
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

// The comparison is strict: a start exactly SETTLE_SECONDS before now is not yet long past.
bool long_past(std::time_t start, std::time_t now) { return start < now - expdeployd::SETTLE_SECONDS; }

constexpr const char* the_form = "write the start as YYYY-MM-DDTHH:MM, such as 2027-03-01T14:30";

// How to write the start that the date was meant to give.
std::string fix_for(const std::string& date) {
    const date_guess guess = guess_date(date);
    // A date alone is read as 00:00, which nobody wrote, so this case asks for the time and shows
    // the form only as a pattern.
    if (guess.readings.size() == 1 && !guess.has_time)
        return "write the time too, as in " + guess.readings[0].form;
    if (guess.readings.size() == 1) return "write " + guess.readings[0].form;
    if (guess.readings.size() == 2)
        return "write " + guess.readings[0].form + " for " + guess.readings[0].in_words + " or " +
               guess.readings[1].form + " for " + guess.readings[1].in_words;
    if (!guess.fault.empty()) return guess.fault + ": " + the_form;
    return the_form;
}

// The error for a date the daemon reads only as far as reading went.
diagnostic partly_read(const std::string& date, const date_reading& reading, std::time_t start, int line,
                       std::time_t now) {
    std::string text = "date " + quoted(date) + " is not written YYYY-MM-DDTHH:MM: the daemon reads ";
    text += reading.steps == 0 ? std::string("none of it")
                               : "only " + quoted(std::string_view(date).substr(0, reading.used)) + " of it";
    if (long_past(start, now))
        text += " and takes " + local_zone_minutes(start) + ", long past, so the experiment starts at once";
    else
        text += " and starts the experiment at " + local_zone_minutes(start);
    return {line, severity::error, text + "; " + fix_for(date)};
}

}  // namespace

// A count below 60 stands alone: 59 gives "59 seconds" with no span in brackets.
std::string duration_text(std::int32_t seconds) {
    std::string out = expdeployd::counted(seconds, "second", "seconds");
    if (seconds >= 60) out += " (" + expdeployd::span_text(seconds) + ")";
    return out;
}

std::vector<diagnostic> explain_date(const std::string& date, int line, std::time_t now) {
    std::vector<diagnostic> notes;
    const auto warn = [&](std::string text) { notes.push_back({line, severity::warning, std::move(text)}); };
    const std::time_t start = expdeployd::start_time(date);
    date_reading reading = read_date(date);
    // mktime normalises its argument, so it gets a copy; the checks below need the fields as
    // written. A tm_isdst of 0 makes it take them as standard time.
    std::tm written = reading.fields;
    written.tm_isdst = 0;
    if (std::mktime(&written) != start) return notes;  // not read as the daemon reads it: say nothing

    // The later checks need all the fields, so a date read in part ends here with its one error.
    if (reading.steps < date_steps) {
        notes.push_back(partly_read(date, reading, start, line, now));
        return notes;
    }
    const std::string_view rest = std::string_view(date).substr(reading.used);
    if (!trim(rest).empty()) warn("the rest of date after the minutes, " + quoted(rest) + ", is ignored");
    // timegm applies no time zone, so a changed day can only come from the calendar: 2024-02-30
    // becomes 2024-03-01.
    std::tm carried = reading.fields;
    timegm(&carried);
    if (carried.tm_year != reading.fields.tm_year || carried.tm_mon != reading.fields.tm_mon ||
        carried.tm_mday != reading.fields.tm_mday)
        warn("date " + quoted(date) + " does not exist: it carries over to " +
             expdeployd::civil_minutes(carried, ' '));
    std::tm wall{};
    localtime_r(&start, &wall);
    if (wall.tm_isdst > 0) {
        // Passing both times through timegm makes their difference the clock shift alone. With one
        // hour of summer time, a written 14:30 shows as 15:30 on the clock; the shift is 3600
        // seconds, so 13:30 is the form that starts at 14:30.
        std::tm fields = reading.fields;
        const std::time_t as_written = timegm(&fields);
        std::tm wall_copy = wall;
        const std::time_t shift = timegm(&wall_copy) - as_written;
        const std::time_t meant = as_written - shift;
        std::tm suggestion{};
        gmtime_r(&meant, &suggestion);
        warn("date " + quoted(date) + " falls in summer time, but the daemon takes every date as standard time: "
             "the experiment starts at " + expdeployd::clock_minutes(wall) + " by the clock; write " +
             expdeployd::civil_minutes(suggestion, 'T') + " to start at " + expdeployd::clock_minutes(fields));
    }
    return notes;
}

std::optional<diagnostic> passed_start(std::time_t start, int line, std::time_t now) {
    if (!long_past(start, now)) return std::nullopt;
    return diagnostic{line, severity::error,
                      "the start, " + local_zone_minutes(start) + ", passed " + expdeployd::span_text(now - start) +
                          " ago: the daemon deploys the experiment at once; correct the date, or give --past to "
                          "submit it as it is"};
}

}  // namespace expcheck

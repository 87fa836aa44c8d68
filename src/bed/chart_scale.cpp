/*
 * Turns a wanted density into round lengths of time and lays tick marks on the local clock. Both
 * column_step and ticks first work out the least length that will do, then let round_up pick the
 * next entry of a table, coarser for ticks than for columns. Nothing is kept between calls.
 * Lengths are whole seconds throughout, and a local time is the UTC time plus the zone's offset.
 */
#include "bed/chart_scale.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace expdeployd {

namespace {

// Both tables must stay in ascending order, because round_up searches them by halving.
constexpr long long minute = 60, hour = 3600, day = 86400;
constexpr long long round_steps[] = {
    1,           2,           5,           10,          15,          20,          30,
    minute,      2 * minute,  3 * minute,  4 * minute,  5 * minute,  6 * minute,  10 * minute,
    12 * minute, 15 * minute, 20 * minute, 25 * minute, 30 * minute, 45 * minute, hour,
    90 * minute, 2 * hour,    3 * hour,    4 * hour,    6 * hour,    8 * hour,    12 * hour,
    day,         2 * day,     3 * day,     7 * day,     14 * day,    30 * day,
};

// Ticks fall on fewer, rounder times of the clock.
constexpr long long tick_steps[] = {
    1,          5,           10,          15,   30,       minute,   5 * minute, 10 * minute, 15 * minute,
    30 * minute, hour,       2 * hour,    3 * hour, 6 * hour, 12 * hour, day,     2 * day,     7 * day,
    14 * day,   30 * day,
};

// The first of steps of at least seconds; past the last, whole months of 30 days.
template <std::size_t N>
long long round_up(long long seconds, const long long (&steps)[N]) {
    // An exact match is kept: 1200 stays 20 min, while 1201 becomes 25 min in round_steps.
    const auto found = std::lower_bound(std::begin(steps), std::end(steps), seconds);
    if (found != std::end(steps)) return *found;
    // Rounds up to a multiple of 30 days, so 31 days give 60.
    return (seconds + 30 * day - 1) / (30 * day) * (30 * day);
}

}  // namespace

long long column_step(time_window window, int columns) {
    // An empty or reversed window counts as one second, so the step is never below 1.
    const long long span = std::max<long long>(window.to - window.from, 1);
    // Rounded up, since a step rounded down could leave the window's end uncovered: a day over 50
    // columns needs 1728 s, which becomes 30 min.
    const long long least = (span + std::max(columns, 1) - 1) / std::max(columns, 1);
    return round_up(least, round_steps);
}

std::string step_text(long long seconds) {
    if (seconds % day == 0) return std::to_string(seconds / day) + " d";
    // Seconds are kept whenever minutes would lose some: 90 gives "90 s".
    if (seconds % minute != 0 || seconds < minute) return std::to_string(seconds) + " s";
    if (seconds < hour) return std::to_string(seconds / minute) + " min";
    std::string text = std::to_string(seconds / hour) + " h";
    if (seconds % hour != 0) {
        text += ' ';
        text += std::to_string(seconds % hour / minute);
        text += " min";
    }
    return text;
}

std::vector<tick> ticks(time_window window, long long min_spacing) {
    const long long interval = round_up(std::max<long long>(min_spacing, 1), tick_steps);
    std::tm fields{};
    localtime_r(&window.from, &fields);
    // Counted on the local clock, so that the ticks fall on 00:00, 02:00, ...
    const long long offset = fields.tm_gmtoff;
    const long long local_from = static_cast<long long>(window.from) + offset;
    long long local = local_from / interval * interval;  // rounds toward zero
    // The division gives a round time at or before a positive start, so 10:20 with a 2 h interval
    // gives 10:00, which moves on to 12:00. A start that is round itself keeps its tick.
    if (local < local_from) local += interval;
    std::vector<tick> found;
    for (; local - offset < window.to; local += interval) {
        const std::time_t when = static_cast<std::time_t>(local - offset);
        localtime_r(&when, &fields);
        char label[16];
        if (interval >= day) {
            std::snprintf(label, sizeof label, "%02d-%02d", fields.tm_mon + 1, fields.tm_mday);
        } else {
            std::snprintf(label, sizeof label, "%02d:%02d", fields.tm_hour, fields.tm_min);
        }
        found.push_back({when, label});
    }
    return found;
}

}  // namespace expdeployd

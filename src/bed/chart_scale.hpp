// The time axis of a chart: round lengths of time per column, and ticks
// at round times of the local clock.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "bed/chart_booking.hpp"

namespace expdeployd {

// The shortest round length of time (1 s, ..., 20 min, 25 min, 30 min, 1 h,
// ..., 1 d, ...) for which columns columns cover the window.
long long column_step(time_window window, int columns);

// A round length of time as "20 min", "1 h", "1 h 30 min", "2 d", "30 s".
std::string step_text(long long seconds);

struct tick {
    std::time_t when;
    std::string label;  // "14:00", or "03-01" for ticks a day or more apart
};

// Ticks in the window at least min_spacing seconds apart, at round times of
// the local clock (every 2 h from midnight, every day at midnight, ...).
std::vector<tick> ticks(time_window window, long long min_spacing);

}  // namespace expdeployd

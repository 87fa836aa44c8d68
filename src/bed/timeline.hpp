// The bookings of the bed as a chart for a terminal: a row per host, time
// across, each booking a bar labelled with its id.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "bed/chart_booking.hpp"
#include "record/rows.hpp"

namespace expdeployd {

// A terminal is never taken as narrower than this.
inline constexpr int TIMELINE_MIN_WIDTH = 30;

// The chart of the bookings over the window at now, in lines of at most
// width columns: a scale line, the now mark, a row for every host that any
// of the bookings books, sorted, with its bars ('=', '#' where bookings in a
// clash overlap, '<' and '>' where one goes on past the window's edges, ':'
// for now in a free cell), then how long one column stands for ("one
// column: 20 min"), the window and a legend. The window is widened at its
// end to whole columns. A host among drains is marked '!' before its name,
// and the legend says so. Every text from a booking is escaped.
std::string timeline_text(const std::vector<bed_booking>& bookings, time_window window, std::time_t now, int width,
                          std::span<const node_drain> drains = {});

}  // namespace expdeployd

// The bed's status page: the chart of bookings and the queue, as one
// self-contained HTML document that loads nothing from anywhere.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "bed/chart_booking.hpp"
#include "record/rows.hpp"

namespace expdeployd {

// The page for the chart's bookings over the window at now, generated at
// generated_at, with the queue's rows as a table below it: inline CSS and
// SVG only, no URL but same-document references and each log's relative
// link "logs/NAME" (its file name percent-encoded). A row per host, each
// bar an element of class "bar" and the state's class with data-id holding
// its id, a <title> tooltip (id, name, owner, start, booked end, status)
// and a link to its log; bookings in a clash are outlined and their
// overlaps hatched; the current time is a line of class "now". Every text
// from a booking is escaped. The row of a host among drains has the class
// "drained", a mark before its name and its drain as a tooltip. Put it in
// place with write_whole_file (daemon/metrics_file.hpp).
std::string status_page(const std::vector<bed_booking>& chart, time_window window, std::time_t now,
                        std::time_t generated_at, const std::vector<bed_booking>& queue,
                        std::span<const node_drain> drains = {});

// The link to a log from the page: "logs/" and the log's file name,
// percent-encoded; empty when log_path names no file.
std::string log_link(const std::string& log_path);

}  // namespace expdeployd

// Bookings for the views' tests, on a clock that starts at 2024-03-01 00:00
// UTC; the tests run with TZ=UTC (zone.cpp).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "bed/chart_booking.hpp"

namespace view_testing {

inline constexpr std::time_t day_start = 1709251200;  // 2024-03-01 00:00 UTC
inline constexpr std::time_t hour = 3600;

// Booking id on hosts from day_start + from to day_start + to.
inline expdeployd::bed_booking booked(int id, std::vector<std::string> hosts, std::time_t from, std::time_t to,
                                  expdeployd::bed_state state = expdeployd::bed_state::waiting) {
    expdeployd::bed_booking item;
    item.entry = "exp" + std::to_string(id);
    item.exp_id = id;
    item.name = "run " + std::to_string(id);
    item.owner = "alice";
    item.hosts = std::move(hosts);
    item.start = day_start + from;
    item.booked_end = day_start + to;
    item.state = state;
    item.status = std::string(expdeployd::bed_state_word(state));
    item.log_path = "/var/log/expdeployd/exp_" + std::to_string(id) + ".log";
    return item;
}

// Marks a and b as clashing with each other.
inline void clash(expdeployd::bed_booking& a, expdeployd::bed_booking& b) {
    a.clashes.push_back(b.entry);
    b.clashes.push_back(a.entry);
}

}  // namespace view_testing

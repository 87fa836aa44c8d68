// The clash rule between two bookings, kept once for clash_between and the
// clash finder, which find the shared host each its own way.
#pragma once

#include <optional>
#include <string>

#include "bed/booking.hpp"

namespace expdeployd::booking_rules {

inline bool windows_overlap(const booking& a, const booking& b) {
    if (!a.window || !b.window) return false;
    return a.window->start < b.window->end && b.window->start < a.window->end;
}

// Ended ones keep their ids taken, but no hosts.
inline bool holds_hosts(const booking& b) { return b.state != booking_state::ended; }

// Why a and b clash, as clash_between says; first_shared(a, b) answers the
// first host of a that b holds too, or nullptr.
template <class FirstShared>
std::optional<std::string> clash_rule(const booking& a, const booking& b, FirstShared&& first_shared) {
    const bool either_queued = a.state == booking_state::queued || b.state == booking_state::queued;
    if (either_queued && a.exp_id && a.exp_id == b.exp_id)
        return "the same id " + std::to_string(*a.exp_id) + " (inventory and node folders collide)";
    if (holds_hosts(a) && holds_hosts(b) && windows_overlap(a, b))
        if (const std::string* host = first_shared(a, b)) return "both on " + *host + " at the same time";
    return std::nullopt;
}

}  // namespace expdeployd::booking_rules

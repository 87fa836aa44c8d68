/*
 * Builds bookings with normalised hosts and decides from them who clashes and who must wait. Both
 * decisions find a common host through shared_host, which compares plain strings, so bookings have
 * to come from make_booking or be normalised alike.
 */
#include "bed/booking.hpp"

#include <algorithm>

#include "bed/clash_rule.hpp"
#include "experiment/host.hpp"

namespace expdeployd {

namespace {

// The first host of a, in a's order, that b holds too.
const std::string* shared_host(const booking& a, const booking& b) {
    for (const std::string& host : a.hosts)
        if (std::find(b.hosts.begin(), b.hosts.end(), host) != b.hosts.end()) return &host;
    return nullptr;
}

}  // namespace

booking make_booking(std::optional<std::int32_t> exp_id, const std::vector<std::string>& hosts,
                     std::optional<std::int64_t> start, std::optional<std::int32_t> duration, booking_state state) {
    booking made;
    made.exp_id = exp_id;
    made.state = state;
    made.hosts.reserve(hosts.size());
    for (const std::string& host : hosts) made.hosts.push_back(normalise_host(host));
    // A start of 1000 with a duration of 600 gives the window 1000 to 1600; without a duration it
    // is empty, 1000 to 1000.
    if (start) made.window = booking_window{*start, *start + duration.value_or(0)};
    return made;
}

std::optional<std::string> clash_between(const booking& a, const booking& b) {
    return booking_rules::clash_rule(a, b, shared_host);
}

std::string hold_text(const hold& reason) {
    if (reason.drained_for) return "books " + reason.host + ", which is drained: " + *reason.drained_for;
    return "waits for experiment " + std::to_string(reason.exp_id) + " on host " + reason.host;
}

// A running booking stops holding at its end itself: with an end of 1600, now at 1599 waits and
// now at 1600 does not.
std::optional<hold> hold_for(const booking& due, std::span<const booking> running,
                             std::span<const booking> deployed_this_scan, std::int64_t now) {
    // What runs has passed the rules, so it has an id.
    const auto held_by = [&](const booking& other) -> std::optional<hold> {
        if (const std::string* host = shared_host(due, other)) return hold{other.exp_id.value_or(0), *host};
        return std::nullopt;
    };
    // One whose start is unknown holds its hosts until its playbook ends.
    for (const booking& other : running)
        if (!other.window || now < other.window->end)
            if (auto held = held_by(other)) return held;
    // No window is looked at here, so a shared host is enough to hold.
    for (const booking& other : deployed_this_scan)
        if (auto held = held_by(other)) return held;
    return std::nullopt;
}

}  // namespace expdeployd

// Bookings of the bed's hosts: which experiments may not share a host at the
// same time, and which due experiment must wait for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace expdeployd {

enum class booking_state {
    queued,   // waiting, due or settling in the drop folder
    running,  // started, its playbook not ended
    ended,    // started, its playbook ended: its id is still taken
};

// The span of time from start up to, not including, end.
struct booking_window {
    std::int64_t start = 0;  // seconds since the epoch
    std::int64_t end = 0;    // the booked end: start plus the duration
};

struct booking {
    std::optional<std::int32_t> exp_id{};
    std::vector<std::string> hosts{};  // normalised, in the order written
    std::optional<booking_window> window{};  // nothing when the start is unknown
    booking_state state = booking_state::queued;
};

// The booking of an experiment with these hosts (as written), start and
// duration in seconds (0 when unknown).
booking make_booking(std::optional<std::int32_t> exp_id, const std::vector<std::string>& hosts,
                     std::optional<std::int64_t> start, std::optional<std::int32_t> duration, booking_state state);

// Why a and b clash: an id that a queued one shares with another ("the same
// id N (inventory and node folders collide)"), or, both not ended, windows
// that overlap on a shared host ("both on HOST at the same time", the first
// host of a that b holds). Nothing when they do not.
std::optional<std::string> clash_between(const booking& a, const booking& b);

struct booking_clash {
    std::size_t first, second;  // indexes into the bookings, first < second
    std::string why;            // as clash_between words it
};

// Every pair of the bookings that clash, ordered by first, then second, as
// clash_between(bookings[first], bookings[second]) words it. Bookings are
// indexed by id and by host, so the work grows with the bookings and their
// clashes, not with every pair of them.
std::vector<booking_clash> find_clashes(std::span<const booking> bookings);

// Why a due experiment must wait before it starts: the experiment it waits
// for and a host they share, or a host of it that is out of service (drained
// for this reason; exp_id is 0 then).
struct hold {
    std::int32_t exp_id;
    std::string host;
    std::optional<std::string> drained_for{};
};

// "waits for experiment N on host H", or "books H, which is drained: REASON".
std::string hold_text(const hold& reason);

// Whether due may start at now: nothing when it may go, else what it waits
// for. running: the bookings whose playbooks have not ended, each holding
// its hosts until its booked end (for good when its start is unknown);
// deployed_this_scan: those started earlier in the same scan, in listing
// order, which hold their hosts whatever their windows. The first that
// shares a host with due is named, the running ones before the others, with
// the first host of due that it holds.
std::optional<hold> hold_for(const booking& due, std::span<const booking> running,
                             std::span<const booking> deployed_this_scan, std::int64_t now);

}  // namespace expdeployd

// What the bed's views draw: each booking of hosts for a time, as the queue
// lists it and the record tells how it went. Plain values, filled by the
// tools and the daemon.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expdeployd {

enum class bed_state {
    waiting,
    due,
    settling,
    held,
    running,
    ended_ok,      // its playbook ended 0
    ended_failed,  // ended non-zero or by a signal
    cancelled,
    withdrawn,
    refused,
};

// Every state, in the order the views list them.
inline constexpr bed_state all_bed_states[] = {
    bed_state::waiting,  bed_state::due,          bed_state::settling,  bed_state::held,
    bed_state::running,  bed_state::ended_ok,     bed_state::ended_failed,
    bed_state::cancelled, bed_state::withdrawn,   bed_state::refused,
};

// The state as people read it: "waiting", ..., "ended 0", "ended non-zero", ...
std::string_view bed_state_word(bed_state state);

// The state as a CSS class: "state-waiting", ..., "state-ended-ok", "state-ended-failed", ...
std::string_view bed_state_class(bed_state state);

struct bed_booking {
    std::string entry;                 // the description's name in the drop folder
    std::optional<std::int32_t> exp_id;
    std::string name;
    std::string owner;                 // the description owner's user name
    std::vector<std::string> hosts;    // as written
    std::optional<std::time_t> start;  // none when the description gives none
    std::optional<std::time_t> booked_end;
    std::optional<std::time_t> ended;  // when its run ended, for one that has
    bed_state state = bed_state::waiting;
    std::string status;                // what expq says of it
    std::string log_path;              // empty when it has none
    std::vector<std::string> clashes;  // the entries it clashes with
};

// Where a chart's bar of the booking ends: at its booked end, or when its run
// ended if that came first (its hosts were free from then on), and never
// before the moment it starts. The booking must have a start and a booked end.
std::time_t drawn_end(const bed_booking& item);

// The id a chart labels the booking with: its exp_id, else its entry.
std::string booking_label(const bed_booking& item);

// A stretch of time [from, to) that a chart covers.
struct time_window {
    std::time_t from = 0;
    std::time_t to = 0;
};

// One hour back to 24 hours ahead of now.
time_window default_window(std::time_t now);

// The spelling under which two hosts are the same row of a chart: the
// normalised one, as the booking rules compare hosts.
std::string host_key(std::string_view host);

}  // namespace expdeployd

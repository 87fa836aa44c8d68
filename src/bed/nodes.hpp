// Each node's health: what it runs, what it is booked for next, how its
// latest pushes and its last playbook went, from the bookings, the record's
// pushes and the site's node list.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bed/chart_booking.hpp"
#include "bed/node_list.hpp"
#include "record/rows.hpp"

namespace expdeployd {

// A node whose latest pushes all failed, this many of them, is suspect.
inline constexpr int SUSPECT_AFTER_FAILURES = 3;

// One ended push to a node, as the record holds it.
struct node_push {
    std::time_t when = 0;  // when it ended
    std::string status;    // as the log shows it: "ended 0", "ended 255", ...
    push_result result = push_result::failed;
    std::int32_t exp_id = 0;
    bool playbook = false;  // what a playbook did on the node ("playbook failed at task 'flash'"), not a push
};

// The ended pushes among a host's recent ones (record_reader::recent_pushes),
// in the same order; a push still running is left out.
std::vector<node_push> node_pushes_of(const std::vector<host_push>& recent);

// The ended pushes and the playbooks' results on a host together
// (record_reader::recent_playbooks), newest first; the health rule counts both.
std::vector<node_push> node_results_of(const std::vector<host_push>& pushes, const std::vector<host_playbook>& playbooks);

// A host's latest pushes and playbook results, newest first.
struct host_pushes {
    std::string host;
    std::vector<node_push> pushes;
};

// unknown: the site has a node list, and it does not name the host.
enum class node_state { ok, suspect, drained, unknown };

// "ok", "suspect", "drained" or "unknown".
std::string_view node_state_word(node_state state);

// A booking as a node's line names it.
struct booked_slot {
    std::string id;  // booking_label
    std::string name;
    std::time_t start = 0;
    std::time_t booked_end = 0;
};

struct node_health {
    std::string host;                    // as the node list writes it, else as first written
    std::optional<booked_slot> running;  // the running booking on it, the earliest if several
    std::optional<booked_slot> next;     // its earliest booking not yet started
    std::optional<node_push> last_push;
    std::optional<node_push> last_playbook;  // what the latest playbook did there, when its plugin said
    int failed_in_a_row = 0;             // of its latest pushes, counted from the newest
    std::vector<node_push> failures;     // those failed pushes, newest first
    bool listed = false;                 // the site's node list names it
    std::vector<node_attribute> attributes;  // as the node list gives them
    node_state state = node_state::ok;
    std::optional<node_drain> drain{};  // for a drained one: since when, by whom and why
};

// A node for every host that a booking books, that has pushes or that list
// (when given) names, in the natural order of their host_key, as the chart's
// rows: unknown when list is given and does not name it, else suspect when
// its latest SUSPECT_AFTER_FAILURES pushes and playbooks failed (a timeout is
// a failure, so is a playbook that failed on it or could not reach it), ok
// otherwise.
std::vector<node_health> node_states(const std::vector<bed_booking>& bookings, const std::vector<host_pushes>& pushes,
                                     const site_nodes* list = nullptr);

// One line per node: host, state, what runs now, the next booking, the last
// push, the failures in a row and the last playbook; every text escaped.
std::string nodes_text(const std::vector<node_health>& nodes);

// The nodes as a JSON array (written with expq's JSON library).
std::string nodes_json(const std::vector<node_health>& nodes);

// The warning for a description that books the node when it is suspect,
// "node3 is suspect: its last 3 pushes failed (STATUS at TIME, ...)",
// naming at most its latest SUSPECT_AFTER_FAILURES failures; nothing for an ok node.
std::optional<std::string> suspect_warning(const node_health& node);

}  // namespace expdeployd

// The queue as experimenters see it: what the daemon will make of each
// description in the drop folder, what its record says of those it
// deployed or withdrew, and which of them clash.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bed/booking.hpp"
#include "bed/node_list.hpp"
#include "bed/run.hpp"
#include "experiment/host.hpp"
#include "record/rows.hpp"

namespace expdeployd {

// settling: would be waiting or due, but changed too recently for the daemon
// to read it yet. held: due, but kept back by the daemon's --exclusive-nodes
// rule while another experiment runs on one of its hosts.
enum class queue_state { waiting, due, held, settling, refused, started, withdrawn };

// "waiting", "due", "held", "settling", "refused", "started" or "withdrawn".
std::string_view state_word(queue_state state);

struct queue_entry {
    std::string entry;  // the file name in the drop folder (for a withdrawn one, the name it had)
    queue_state state = queue_state::refused;
    std::optional<uid_t> owner{};  // who owns the file, or whom the record names
    std::optional<std::int32_t> exp_id{};
    std::optional<std::string> name{};
    std::optional<std::time_t> start{};
    // When it books its hosts from: its start, or, when that has passed, the
    // time it was read at, as the daemon starts it then.
    std::optional<std::time_t> books_from{};
    std::optional<std::int32_t> duration_s{};
    std::vector<std::string> hosts{};
    std::vector<std::string> reasons{};  // why the daemon refuses it, one per fault
    // For a started one: its last deployment as the record holds it, and how
    // its playbook stands.
    std::optional<deployment_view> deployment{};
    run_standing run{};
    std::optional<hold> held_for{};
    std::optional<withdrawal> withdrawn{};
    // For a started one, when its deployment began (when the record holds
    // none, when the file last changed: its rename); for a withdrawn one,
    // when it was withdrawn.
    std::optional<std::time_t> since{};
    bool in_folder = true;  // false for a running experiment whose file has gone
    std::vector<std::string> clashes{};  // the entries it clashes with
    std::vector<std::string> clash_notes{};  // why, one per clash, same order

    // Still holds its hosts and id: waiting, due, held, settling, or started
    // and not known to have ended.
    bool active() const;
};

// What the daemon makes of the description named entry, holding bytes, at
// now, from the description alone (a started one's run is not known yet);
// own as for find_refusals.
queue_entry make_entry(std::string entry, std::string_view bytes, std::time_t now, const controller_names& own = {});

// Makes item a started one whose last deployment is deployment, as it
// stands: the record's id, name, hosts, start and duration replace the
// description's.
void take_deployment(queue_entry& item, const deployment_view& deployment, run_standing run);

// The entry of a deployment whose file is no longer in the drop folder.
queue_entry entry_of_deployment(const deployment_view& deployment, run_standing run);

// The entry of a description withdrawn from the queue.
queue_entry entry_of_withdrawal(const withdrawal& withdrawn);

// The hosts, window and id that the entry books; nothing for a refused or
// withdrawn one. A started one that the record holds books its hosts from
// when its deployment began to its booked end.
std::optional<booking> booking_of(const queue_entry& item);

// The entries of queue that file clashes with, by the booking rule
// (clash_between), as their indexes in queue with why, in queue order.
std::vector<std::pair<std::size_t, std::string>> clashes_with(const queue_entry& file,
                                                              const std::vector<queue_entry>& queue);

// Marks as held each due entry that the daemon's hold rule (hold_for) keeps
// back at now, the entries taken in the daemon's listing order: a running
// one holds its hosts until its playbook ends, and a due one that goes
// first holds them for the rest of the scan. For a daemon that runs with
// --exclusive-nodes only.
void mark_held(std::vector<queue_entry>& entries, std::int64_t now);

// Marks as refused each due entry that books a host the site's node list
// (at list_path) does not name, as the daemon refuses it before any hold.
void mark_unlisted(std::vector<queue_entry>& entries, const site_nodes& list, const std::string& list_path);

// Marks every clash among the entries, then sorts them by start time,
// entries without one last.
void mark_clashes(std::vector<queue_entry>& entries);

}  // namespace expdeployd

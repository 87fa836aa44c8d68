// The queue as experimenters see it: what the daemon will make of each
// description in the drop folder, and which of them clash.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "booking/booking.hpp"
#include "deploy/exp_log.hpp"
#include "deploy/host.hpp"

namespace expdeployd {

// settling: would be waiting or due, but changed too recently for the daemon
// to read it yet.
enum class queue_state { waiting, due, settling, refused, started };

// "waiting", "due", "settling", "refused" or "started".
std::string_view state_word(queue_state state);

struct queue_entry {
    std::string entry;  // the file name in the drop folder
    queue_state state = queue_state::refused;
    std::optional<std::int32_t> exp_id{};
    std::optional<std::string> name{};
    std::optional<std::time_t> start{};
    std::optional<std::int32_t> duration_s{};
    std::vector<std::string> hosts{};
    std::vector<std::string> reasons{};  // why the daemon refuses it
    // For a started one: its last deployment as its log tells it, and how
    // its playbook stands: "running", "ended 0", "ended 2", "ended by signal
    // 9", "no end recorded" or "no log".
    std::optional<logged_deployment> deployment{};
    std::string run{};
    std::vector<std::string> clashes{};  // the entries it clashes with
    std::vector<std::string> clash_notes{};  // why, one per clash, same order

    // Still holds its hosts and id: waiting, due, settling, or started and
    // not ended.
    bool active() const;
};

// True while the process pid is a playbook the daemon started.
using pid_alive = std::function<bool(pid_t)>;

// What the daemon makes of the description named entry, holding bytes, at
// now; log_text is the experiment's log for a started one (empty optional
// when there is none); own as for find_refusals.
queue_entry make_entry(std::string entry, std::string_view bytes, std::time_t now,
                       const std::optional<std::string>& log_text, const pid_alive& alive,
                       const controller_names& own = {});

// The entry's id, for finding its log before make_entry; empty when the
// description gives none the daemon could use.
std::optional<std::int32_t> entry_id(std::string_view bytes);

// The hosts, window and id that the entry books; nothing for a refused one.
std::optional<booking> booking_of(const queue_entry& item);

// The entries of queue that file clashes with, by the booking rule
// (clash_between), as their indexes in queue with why, in queue order.
std::vector<std::pair<std::size_t, std::string>> clashes_with(const queue_entry& file,
                                                              const std::vector<queue_entry>& queue);

// Marks every clash among the entries, then sorts them by start time,
// entries without one last.
void mark_clashes(std::vector<queue_entry>& entries);

}  // namespace expdeployd

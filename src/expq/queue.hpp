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
#include <vector>

#include "deploy/exp_log.hpp"

namespace expdeployd {

enum class queue_state { waiting, due, refused, started };

// "waiting", "due", "refused" or "started".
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

    // Still holds its hosts and id: waiting, due, or started and not ended.
    bool active() const;
};

// True while the process pid is a playbook the daemon started.
using pid_alive = std::function<bool(pid_t)>;

// What the daemon makes of the description named entry, holding bytes, at
// now; log_text is the experiment's log for a started one (empty optional
// when there is none).
queue_entry make_entry(std::string entry, std::string_view bytes, std::time_t now,
                       const std::optional<std::string>& log_text, const pid_alive& alive);

// The entry's id, for finding its log before make_entry; empty when the
// description gives none the daemon could use.
std::optional<std::int32_t> entry_id(std::string_view bytes);

// Why a and b clash: an active pair whose windows (start, start plus
// duration) overlap on a shared host, or an id that a waiting or due one
// shares with another that is not refused. Nothing when they do not.
std::optional<std::string> clash_between(const queue_entry& a, const queue_entry& b);

// Marks every clash among the entries, then sorts them by start time,
// entries without one last.
void mark_clashes(std::vector<queue_entry>& entries);

}  // namespace expdeployd

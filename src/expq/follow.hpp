// expq --follow and --wait: an experiment followed to the end of its
// playbook as the daemon's record tells it, its log printed as it grows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bed/daemon_place.hpp"
#include "bed/run.hpp"
#include "record/rows.hpp"

namespace expdeployd {

// How long the end of a playbook whose keeper has gone is waited for while
// a daemon watches: it records the end within a second, or at its next scan.
inline constexpr std::int64_t END_RECORDED_WITHIN_SECONDS = 15;

// What is known of the experiment followed at one look.
struct follow_facts {
    const deployment_view* deployment = nullptr;  // its deployment, once the record holds one
    bool keeper_alive = false;   // the keeper the record names (same pid and start time) lives
    bool daemon_watches = true;  // a daemon holds the drop folder's lock
    // Seconds since its keeper was first seen gone while its end was not recorded.
    std::int64_t keeper_gone_for = 0;
    // The description left the queue without being deployed, or was
    // deployed with no record of it: why; the following ends.
    std::optional<std::string> no_deployment{};
};

struct follow_verdict {
    bool done = false;
    int status = 0;    // the exit status, once done
    std::string note;  // what to say on standard error at the end, if anything
};

// Whether the following ends, and with which status: the playbook's exit
// status, 1 for a signal, an unknown end or no playbook at all.
follow_verdict judge_follow(const follow_facts& facts, const user_namer& name_of);

struct follow_request {
    std::string target;  // a drop-folder entry, or an experiment id
    bool print_log = true;  // --follow; --wait prints nothing of the log
    daemon_place place;
};

// Exit statuses of follow besides the playbook's.
inline constexpr int FOLLOW_NOT_FOUND = 2;
inline constexpr int FOLLOW_INTERRUPTED = 130;

// Follows the experiment until its playbook ends, or Ctrl-C; the exit
// status: the playbook's (as judge_follow gives it), 1 for a description the
// daemon refuses, FOLLOW_NOT_FOUND, or 128 and the signal that stopped it.
int follow(const follow_request& request);

}  // namespace expdeployd

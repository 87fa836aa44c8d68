// What a deployment hands over once its playbook may start: the facts of
// the running experiment, kept by whoever follows it, and the one it hands
// them to (the running experiments), which starts the playbook.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/event_loop.hpp"
#include "deploy/experiment_log.hpp"
#include "record/rows.hpp"
#include "runs/command.hpp"

namespace expdeployd {

// Why a run was ended before it ended by itself.
enum class end_reason { none, booked_end, cancelled };

struct running_playbook {
    std::int32_t exp_id = 0;
    std::string description;  // "experiment 12 (blink test)"
    std::string name;         // "blink test"
    std::time_t start = 0;    // the experiment's start, as written
    std::string entry;        // the description's name in the drop folder
    uid_t owner = 0;          // who owns the description
    std::vector<std::string> hosts;
    std::time_t started = 0;
    std::time_t booked_end = 0;  // booked_end_of its start and duration
    end_reason ending = end_reason::none;
    uid_t ended_by = 0;       // for a cancel
    bool playbook_ended = false;  // only its stop playbook is left
    log_faults log{};             // as its deployment, its keeper and the daemon's notes left the log
    deployment_id deployment = no_deployment;  // in the record
    description_file file{};  // the description it was deployed from
    event_loop::timer_id timer = 0;
    event_loop::timer_id ending_timer = 0;  // for the "ending" notice
    bool ending_sent = false;
};

// Whoever starts and follows the playbooks of deployed experiments.
class playbook_starter {
public:
    virtual ~playbook_starter() = default;
    // Starts the experiment's playbook command under a keeper, its output
    // into its log, and records it. run names its experiment, owner and
    // booked end. The keeper's pid, or 0 with error naming the problem.
    virtual pid_t start(running_playbook run, const command& playbook, std::string& error) = 0;
    // The playbook that runs for exp_id (or whose stop playbook still runs),
    // or null when none does.
    virtual const running_playbook* running_for(std::int32_t exp_id) const = 0;
};

}  // namespace expdeployd

// How the playbook of a deployment stands, from the daemon's record alone.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "record/rows.hpp"

namespace expdeployd {

enum class run_kind {
    deploying,        // begun, its playbook not started yet
    running,          // its playbook runs (its keeper, same pid and start time, lives)
    ended,            // its end is recorded, or it ended without a playbook
    no_end_recorded,  // recorded so, or recorded as running while its keeper is gone
    unknown,          // the record does not hold it, or cannot be read
};

struct run_standing {
    run_kind kind = run_kind::unknown;
    // "running", "ended 0", "ended 2: node3 unreachable; node1 failed at task
    // 'flash': no device", "ended by signal 9", "ended at its booked end:
    // ended 0", "cancelled by alice: ended by signal 15", "cancelled by alice
    // during its deployment: no playbook", "no end recorded", "deploying",
    // "no playbook: WHY", "not in the record", "record unreadable".
    std::string text;
};

// How the texts name a user (the daemon names them as user_text does).
using user_namer = std::function<std::string(uid_t)>;

// How the deployment stands; keeper_alive tells whether the run the record
// holds as running still lives (run_alive).
run_standing standing_of(const deployment_view& deployment, bool keeper_alive, const user_namer& name_of);

// The standing of a started entry whose deployment the record does not
// hold: record_readable false when the record could not be read.
run_standing standing_without_record(bool record_readable);

// What the end of the playbook says: "ended 3", "ended at its booked end:
// ended by signal 15", ... as the daemon's footer words it.
std::string end_text(const playbook_end& end, const user_namer& name_of);

// The exit status that stands for a playbook's end, as srun gives it: its
// exit status, 1 for a signal or an unknown status.
int exit_status_of(const playbook_end& end);

// True when the deployment's playbook may still be running: the record
// holds no end for it.
bool keeper_to_check(const deployment_view& deployment);

// True while the run the record holds as running lives: its keeper (the
// same pid and start time), or, its keeper gone, any process in its cgroup
// or in a session scope it was seen in.
bool run_alive(const playbook_start& start);

}  // namespace expdeployd

// The keeper of one run (see runs/keeper_protocol.hpp).
#pragma once

#include "runs/keeper_protocol.hpp"

namespace expdeployd {

// Runs the request's command to the end of its whole run, relaying its
// output, and ends the run when a stop signal arrives. Answers the
// command's wait status, or -1 when it could not be started.
int keep_run(const keeper_request& request);

// Leaves the process with the wait status a parent will see for it: the same
// exit status, or the same signal.
[[noreturn]] void exit_like(int wait_status);

}  // namespace expdeployd

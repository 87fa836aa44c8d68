// Commands run in the foreground: the caller waits, running the daemon's
// loop (which serves everything else it watches meanwhile), until each has
// ended. The children are the run set's; this only keeps a window of them.
#pragma once

#include <chrono>
#include <span>
#include <vector>

#include "runs/command.hpp"
#include "runs/run_set.hpp"

namespace expdeployd {

// Runs the command in runs and waits until it has ended, stopping it once
// limit has passed or, when stop_fd is not -1, once stop_fd becomes readable.
command_end run_one(run_set& runs, const command& cmd, std::chrono::milliseconds limit, int stop_fd = -1);

// Runs the commands in runs, at most fanout at a time (fewer when the
// process is short of descriptors), each under limit, and returns once every
// one has ended; stop_fd as for run_one. How each ended, in the order of commands.
std::vector<command_end> run_all(run_set& runs, std::span<const command> commands, int fanout,
                                 std::chrono::milliseconds limit, int stop_fd = -1);

}  // namespace expdeployd

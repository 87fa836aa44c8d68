// The processes of a run: every descendant of its keeper.
#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

namespace expdeployd {

// pid and parent pid of a process.
using process_parent = std::pair<pid_t, pid_t>;

// Every process that descends from root (root itself not included), given
// each process's parent.
std::vector<pid_t> descendants_of(pid_t root, const std::vector<process_parent>& processes);

// Every process that /proc lists now, with its parent.
std::vector<process_parent> list_processes();

}  // namespace expdeployd

// How a tool reaches the daemon whose folders it found: which daemon watches
// the drop folder now, and whether the run folder the tool looks in is that
// daemon's own, which tells its settings and takes its requests.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "bed/daemon_place.hpp"
#include "bed/run_info.hpp"

namespace expdeployd {

struct daemon_reach {
    std::optional<pid_t> watcher;  // the daemon that holds the drop folder's lock now
    std::optional<run_info> told;  // what the run folder tells, when the watcher wrote it
};

// The daemon that watches place's drop folder now, and what place's run
// folder tells when that daemon wrote it.
daemon_reach reach_daemon(const daemon_place& place);

// Where the daemon whose run folder is place's takes requests.
std::string control_socket_path(const daemon_place& place);

}  // namespace expdeployd

// Where the tools find the daemon's folders, from any directory: what their
// command line gives, else what the daemon that runs on this machine wrote
// in its run folder, else the built-in defaults (relative to the working
// directory, as the daemon takes them).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/constants.hpp"

namespace expdeployd {

struct daemon_place {
    std::string drop_dir;
    std::string log_dir;
    std::string state_dir;
    std::string run_dir;
    bool from_run_info = false;  // the daemon's run folder told them
    // The settle time of the daemon whose run folder told the drop folder.
    int settle_seconds = SETTLE_SECONDS;
    // The node list of the daemon whose run folder told the folders, else the
    // built-in one; empty when that daemon checks hosts against none.
    std::string nodes_file{NODES_FILE};
};

// The folders, each given one winning over what the run folder tells.
daemon_place find_daemon_place(const std::optional<std::string>& drop_dir, const std::optional<std::string>& log_dir,
                               const std::optional<std::string>& state_dir, const std::string& run_dir);

// The pid of the daemon that watches the drop folder now (it holds the
// folder's lock); nothing when none does or the folder cannot be opened.
std::optional<pid_t> watching_daemon(const std::string& drop_dir);

// "no daemon watches DIR": what the tools say instead of promising a deployment.
std::string no_daemon_text(const std::string& drop_dir);

}  // namespace expdeployd

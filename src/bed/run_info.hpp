// Where the daemon that runs on this machine keeps its folders, written at
// its start in its run folder (RUN_DIR/daemon) so that the tools work from
// any directory, and its control socket (RUN_DIR/control).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/constants.hpp"

namespace expdeployd {

inline constexpr std::string_view RUN_INFO_NAME = "daemon";
inline constexpr std::string_view CONTROL_SOCKET_NAME = "control";

struct run_info {
    std::string drop_dir;  // absolute, with a '/' at its end
    std::string log_dir;
    std::string state_dir;
    pid_t pid = 0;
    bool exclusive_nodes = false;  // due experiments are held while their hosts are busy
    int settle_seconds = SETTLE_SECONDS;  // how long a description must go unchanged before it is read
    std::string nodes_file;  // the site's node list, absolute; empty: the daemon checks hosts against none
};

// "drop_dir=...\nlog_dir=...\nstate_dir=...\npid=...\nexclusive_nodes=0|1\n
// settle_seconds=N\nnodes_file=PATH\n"; values hold no line break. A file
// without the settle time, as older daemons wrote, gives the default one;
// without the nodes file, no node list (those daemons checked none).
std::string format_run_info(const run_info& info);

// The information in text, or nothing when it is not whole.
std::optional<run_info> parse_run_info(std::string_view text);

// The information the daemon left in run_dir, or nothing when there is none.
std::optional<run_info> read_run_info(const std::string& run_dir);

}  // namespace expdeployd

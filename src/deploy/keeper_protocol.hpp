// What the daemon and the keeper of a run tell each other. A keeper is the
// daemon's own program that starts one background command (a playbook, a
// stop playbook, a hook), relays its output into the experiment's log under
// the log's limit, keeps every process the run starts as its descendant (a
// subreaper), ends them all when asked (SIGTERM, then SIGKILL), and leaves an
// end report for the daemon, which may have restarted in between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expdeployd {

// The keeper's program, installed beside the daemon's libexec programs.
inline constexpr std::string_view KEEPER_NAME = "expdeployd-keeper";

// Descriptors the keeper is handed: the log, and the folder for its end report.
inline constexpr int KEEPER_LOG_FD = 3;
inline constexpr int KEEPER_END_DIR_FD = 4;

struct keeper_request {
    bool log = false;               // KEEPER_LOG_FD is the log to append the output to
    std::uint64_t log_limit = 0;    // the log stops growing at this size
    std::chrono::seconds kill_after{10};  // SIGKILL this long after SIGTERM
    std::string end_name;           // the end report's name in KEEPER_END_DIR_FD; empty: none
    std::string what;               // names the run in reports: "experiment 12 (blink): playbook"
    std::vector<std::string> argv;  // the command
    std::vector<std::string> env{}; // the command's whole environment, "NAME=value" each; empty: the keeper's
};

// The keeper's command line for request.
std::vector<std::string> keeper_argv(const std::string& keeper_path, const keeper_request& request);

// The request in a keeper's command line (its arguments after the program's
// name); nothing, with error set, when it is not one.
std::optional<keeper_request> parse_keeper_args(const std::vector<std::string>& args, std::string& error);

// How a run ended, as its keeper saw it.
struct run_end_report {
    int wait_status = 0;         // of the command the keeper started
    std::int64_t ended_ns = 0;   // when the last process of the run was gone, nanoseconds since the epoch
    bool end_requested = false;  // the keeper was asked to end the run
    int signalled = 0;           // processes of the run that had to be signalled
};

std::string format_end_report(const run_end_report& report);
std::optional<run_end_report> parse_end_report(std::string_view text);

// The marker a keeper leaves beside where its end report will be, once it
// runs and before it starts its command, so that a daemon stopped before it
// could note the keeper's pid learns it: "deployment-12.end" → "deployment-12.run".
std::string start_marker_name(std::string_view end_name);

// Which process a keeper is: its pid and its start time in clock ticks.
struct keeper_identity {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
};

std::string format_start_marker(const keeper_identity& keeper);
std::optional<keeper_identity> parse_start_marker(std::string_view text);

}  // namespace expdeployd

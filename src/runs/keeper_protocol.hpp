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
// A pipe on which the daemon lets the command start: one byte once it has
// recorded the keeper's pid; its end without one means the command must not start.
inline constexpr int KEEPER_GO_FD = 5;
// The folder of the run's cgroup, which the keeper enters before it starts anything.
inline constexpr int KEEPER_CGROUP_FD = 6;

// The descriptor on which a command that reports its hosts writes that
// report: the write end of a pipe the keeper reads. The playbook's callback
// plugin learns the number from HOST_REPORT_FD_VARIABLE.
inline constexpr int HOST_REPORT_FD = 3;
inline constexpr std::string_view HOST_REPORT_FD_VARIABLE = "EXPDEPLOYD_HOST_REPORT_FD";
// The keeper keeps no more than this of it, and says that there was more.
inline constexpr std::size_t HOST_REPORT_LIMIT = 256 * 1024;

struct keeper_request {
    bool log = false;               // KEEPER_LOG_FD is the log to append the output to
    std::uint64_t log_limit = 0;    // the log stops growing at this size
    std::string log_path;           // names the log in reports
    bool log_full = false;          // the log reached its limit before, and says so
    bool log_failed = false;        // writing it failed before, and was reported
    std::chrono::seconds kill_after{10};  // SIGKILL this long after SIGTERM
    std::string end_name;           // the end report's name in KEEPER_END_DIR_FD; empty: none
    std::string what;               // names the run in reports: "experiment 12 (blink): playbook"
    std::vector<std::string> argv;  // the command
    std::vector<std::string> env{}; // the command's whole environment, "NAME=value" each; empty: the keeper's
    bool await_go = false;          // the command starts only once KEEPER_GO_FD gives a byte
    bool cgroup = false;            // KEEPER_CGROUP_FD is the run's cgroup
    bool host_report = false;       // the command gets HOST_REPORT_FD, and its bytes go into the end report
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
    bool not_started = false;    // the daemon never let the command start
    bool log_full = false;       // the log reached its limit by the end
    bool log_failed = false;     // writing the log failed by the end
    // What the command wrote on HOST_REPORT_FD, as it wrote it (up to
    // HOST_REPORT_LIMIT); none when it was given no such descriptor.
    std::optional<std::string> host_report{};
    bool host_report_cut = false;  // it wrote more than HOST_REPORT_LIMIT
};

// The end report as the keeper leaves it, and back; nothing when the text
// is not a whole one.
std::string format_end_report(const run_end_report& report);
std::optional<run_end_report> parse_end_report(std::string_view text);


}  // namespace expdeployd

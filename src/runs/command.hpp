// A command as data, and how one ended: what the run set starts and
// reports, and what the deployment words.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runs/log_sink.hpp"

namespace expdeployd {

struct command {
    std::vector<std::string> argv;
    std::optional<std::string> input;  // bytes for standard input, through a pipe
    std::string what;                  // names the experiment and the step in reports
    log_sink* log = nullptr;           // where its output goes, through a pipe; null: the daemon's own
    std::string label{};               // begins each line of its output in the log ("[node1] ")
    // Run, and waited for, before the command is signalled at its limit or at
    // a stop: ends what the command started elsewhere (a container).
    std::vector<std::string> end_first{};
    // Run once a command that had to be stopped has ended.
    std::vector<std::string> clean_after{};
    // Its whole environment, "NAME=value" each; empty: the daemon's own.
    std::vector<std::string> env{};
    // Under a keeper: it gets HOST_REPORT_FD, and its keeper's end report
    // carries what it writes there.
    bool host_report = false;
};

// How one command ended.
struct command_end {
    int start_error = 0;       // no process was created
    int await_error = 0;       // created, but its end could not be awaited
    int wait_status = 0;
    bool stopped = false;      // sent SIGTERM, at its limit or at a stop
    bool killed = false;       // sent SIGKILL, as SIGTERM did not end it
    bool interrupted = false;  // stopped because the daemon stops
};

// True when the command ran to its end by itself and exited with status 0.
bool succeeded(const command_end& end);

}  // namespace expdeployd

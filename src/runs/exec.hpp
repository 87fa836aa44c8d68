// The command runner: starts outside programs from argument vectors, never
// through a shell of the daemon's own, watches them on the daemon's event
// loop, ends them at their limits and tells how each ended. It reports
// nothing itself: the deployment words the outcomes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/event_loop.hpp"
#include "base/fd_io.hpp"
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

class runner {
public:
    explicit runner(event_loop& loop) : loop_(loop) {}
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;

    event_loop& loop() { return loop_; }

    // Runs the command and waits until it has ended, stopping it once limit
    // has passed or, when stop_fd is not -1, once stop_fd becomes readable.
    command_end run(const command& cmd, std::chrono::milliseconds limit, int stop_fd = -1);

    // Runs the commands, at most fanout at a time (fewer when the process is
    // short of descriptors), each under limit, and returns once every one has
    // ended; stop_fd as for run. How each ended, in the order of commands.
    std::vector<command_end> run_all(std::span<const command> commands, int fanout,
                                     std::chrono::milliseconds limit, int stop_fd = -1);

private:
    event_loop& loop_;
};

// Sets the soft limit of open descriptors to the hard one, as a daemon that
// runs many children at once does.
void raise_descriptor_limit();

// How many more descriptors the process can open now.
int free_descriptors();

}  // namespace expdeployd

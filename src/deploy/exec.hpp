// The command runner: starts outside programs from argument vectors, never
// through a shell of the daemon's own, and owns every child it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fd_io.hpp"

namespace expdeployd {

struct command {
    std::vector<std::string> argv;
    std::optional<std::string> input;  // bytes for standard input, through a pipe
    std::string what;                  // names the experiment and the step in reports
    int output_fd = -1;                // its standard output and error; -1: the daemon's own
    std::string output_name{};         // where output_fd leads, named in its failure reports
};

// The experiment a background command runs.
struct experiment_tag {
    std::int32_t exp_id;
    std::string name;  // as in reports: "experiment 12 (blink test)"
};

// Runs commands in child processes, each in a process group of its own, and
// collects their ends. Single-threaded: it waits only inside its own calls.
class runner {
public:
    runner() = default;
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;

    // Runs the command and waits until it has ended, stopping it once limit
    // has passed or, when stop_fd is not -1, once stop_fd becomes readable.
    // Reports on standard error when it cannot start, fails or is stopped;
    // how it ended goes to status when given ("ended 0", "stopped at its time
    // limit of 60 s", ...). 1 when no process could be created (or its end
    // awaited), else 0.
    int run(const command& cmd, std::chrono::milliseconds limit, int stop_fd = -1,
            std::string* status = nullptr);

    // Runs the commands, at most fanout at a time, each under limit, and
    // returns once every one has ended; their reports follow in the order of
    // commands. How each ended, in the order of commands.
    std::vector<std::string> run_all(std::span<const command> commands, int fanout,
                                     std::chrono::milliseconds limit);

    // Called with the wait status of a background command once it is collected.
    using end_handler = std::function<void(int wait_status)>;

    // Starts the command in a session of its own and returns its pid at once,
    // or 0 when it cannot start, which it reports on standard error; its end
    // is collected by reap, which then calls on_end. owner, when given, is the
    // experiment it runs, for running_for.
    pid_t start_background(const command& cmd, std::optional<experiment_tag> owner = std::nullopt,
                           end_handler on_end = nullptr);

    // The experiment of a background command started for exp_id and not yet
    // collected, or null when there is none.
    const experiment_tag* running_for(std::int32_t exp_id) const;

    // Collects every background command that has ended, without blocking, and
    // reports those that failed.
    void reap();

    // How many background commands have not been collected yet.
    std::size_t background_count() const { return background_.size(); }

private:
    struct background_command {
        std::string what;  // for the report when it ends
        std::string output_name;
        std::optional<experiment_tag> owner;
        end_handler on_end;
    };
    std::unordered_map<pid_t, background_command> background_;
};

}  // namespace expdeployd

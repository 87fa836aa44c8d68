// Runs the site's notify command on the events of experiments: in the
// background under a keeper, in a process group of its own, under the push
// time limit, its output into the experiment's log. A run is never waited
// for, so no deployment waits for it; each kind of failure is reported once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "base/settings.hpp"
#include "deploy/experiment_log.hpp"
#include "runs/run_set.hpp"
#include "supervise/notify_command.hpp"

namespace expdeployd {

class notifier : public event_hook {
public:
    // Runs settings.notify_command, when one is set, through runs.
    notifier(run_set& runs, const deploy_settings& settings) : runs_(runs), settings_(settings) {}
    notifier(const notifier&) = delete;
    notifier& operator=(const notifier&) = delete;

    // Starts the notify command for the event of the experiment and returns
    // at once; its end is taken on the runs' event loop. faults: what the
    // experiment's other writers found of its log.
    void notify(notify_event event, const notify_subject& subject, log_faults faults = {}) override;

    // How many runs were started since the daemon started.
    std::uint64_t started() const { return started_; }

private:
    struct run {
        std::int32_t exp_id;
        std::string what;  // for reports: the experiment and the step
        std::string step;  // for its log: "notify command for the started event"
        std::string log;
        std::chrono::steady_clock::time_point began;
        log_faults faults{};  // as the run's start left the log
    };
    void ended(const run& started_run, const run_finish& finish);
    void report_fault(hook_fault fault, const run& failed_run, const std::string& text);

    run_set& runs_;
    const deploy_settings settings_;
    std::set<std::pair<std::string, hook_fault>> reported_;
    std::uint64_t started_ = 0;
};

}  // namespace expdeployd

/*
 * Starts the site's notify command for one event and returns, leaving the rest to a callback.
 * notify() checks the path, opens the experiment's log as the command's output, starts it held
 * under a keeper, notes its pid and releases it. ended() later turns the finish into a log line
 * and, on a fault, a report. The two are linked by a copy of the run struct that the callback
 * captures, while reported_ outlives the runs so that a repeated fault stays in the logs alone.
 */
#include "supervise/notifications.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/constants.hpp"
#include "base/log_line.hpp"
#include "base/report.hpp"
#include "deploy/experiment_log.hpp"
#include "deploy/outcome.hpp"
#include "experiment/exp_log.hpp"
#include "runs/log_sink.hpp"

namespace expdeployd {

namespace {

// A name for the run's end report that no other run of this or an earlier daemon has used.
std::string end_name(std::int32_t exp_id, std::uint64_t count) {
    // The third run, for experiment 12, gives "notify-12.1700000000.431.3.end": the count tells
    // apart runs of the same second, time and pid those of different daemons.
    return "notify-" + std::to_string(exp_id) + "." + std::to_string(std::time(nullptr)) + "." +
           std::to_string(getpid()) + "." + std::to_string(count) + ".end";
}

}  // namespace

void notifier::notify(notify_event event, const notify_subject& subject, log_faults faults) {
    const std::string& path = settings_.notify_command;
    if (path.empty()) return;
    command cmd = notify_command(path, event, subject);
    run started_run{subject.exp_id, cmd.what, notify_step(event), subject.log, std::chrono::steady_clock::now()};
    // Looked at first: a command that is not there would otherwise be
    // reported by its keeper at every event.
    if (access(path.c_str(), X_OK) != 0) {
        const std::string why = std::string("cannot start: ") + std::strerror(errno);
        experiment_log::append(settings_, subject.exp_id, cmd.what, faults, log_step(started_run.step, why));
        report_fault(hook_fault::cannot_start, started_run, why);
        return;
    }
    experiment_log log(settings_, subject.exp_id, cmd.what, faults, "its output goes to the daemon's output");
    cmd.log = log.output();
    // Set before the start, since the callback captures started_run by value and would not see a
    // later change.
    started_run.faults = log.faults();
    int start_error = 0;
    const run_id keeper = runs_.start_kept(
        cmd, end_name(subject.exp_id, ++started_), settings_.push_timeout, KILL_AFTER_STOP,
        [this, started_run](run_id, const run_finish& finish) { ended(started_run, finish); }, start_error,
        true);
    if (keeper == no_run) {
        const std::string why = keeper_start_failure(runs_.place().keeper_path, start_error);
        log.note(log_step(started_run.step, why));
        report_fault(hook_fault::cannot_start, started_run, why);
        return;
    }
    // Held until then, so that the note comes before anything the hook writes.
    log.note(log_step(started_run.step, "running, pid " + std::to_string(runs_.keeper_pid(keeper))));
    runs_.release(keeper);
}

void notifier::ended(const run& started_run, const run_finish& finish) {
    const auto ran =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_run.began);
    const std::optional<hook_fault> fault = fault_of(finish, ran, settings_.push_timeout);
    const std::optional<int> status =
        finish.report ? std::optional<int>(finish.report->wait_status) : finish.keeper_status;
    // With no fault there is a status to read: fault_of answers end_unknown when it is missing.
    const std::string text = fault ? fault_text(*fault, status, settings_.push_timeout) : wait_status_text(*status);
    // The log says how it ended as it says so of every step: "ended 3".
    const bool by_itself = status && fault != hook_fault::timed_out;
    log_faults faults = started_run.faults;
    // The command wrote to the log itself, so what the end report says of the log joins the faults
    // before the next line is appended.
    if (finish.report) faults.carry_on_from(finish.report->log_full, finish.report->log_failed);
    experiment_log::append(settings_, started_run.exp_id, started_run.what, faults,
                           log_step(started_run.step, by_itself ? wait_status_text(*status) : text));
    if (fault) report_fault(*fault, started_run, text);
}

void notifier::report_fault(hook_fault fault, const run& failed_run, const std::string& text) {
    // The set holds path and fault together: exit status 3 and later 4 are one kind (failed) and
    // the second is not reported, while a first signal after them is.
    if (!reported_.emplace(settings_.notify_command, fault).second) return;
    report(severity::error, "expdeployd: " + failed_run.what + ": " + text + " (log: " + failed_run.log +
                                "); later runs of " + settings_.notify_command +
                                " that fail this way are not reported");
}

}  // namespace expdeployd

/*
 * Turns the end of a command into words for logs and reports and into a result word for counting.
 * failure_text covers the ends that the wait status alone does not explain and returns an empty
 * text for the rest; end_text and report_end both ask it first and fall back to the wait status.
 * The order of its tests decides which cause is named when several flags are set.
 */
#include "deploy/outcome.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "base/constants.hpp"
#include "base/log_line.hpp"
#include "base/report.hpp"

namespace expdeployd {

namespace {

// " (log: PATH)" when the command's output goes to a log, so that a failure
// report leads to what the command wrote.
std::string log_note(const command& cmd) {
    return cmd.log == nullptr ? std::string() : " (log: " + cmd.log->path() + ")";
}

// Empty when the command ended by itself, which its wait status then tells.
std::string failure_text(const command& cmd, const command_end& end, std::chrono::milliseconds limit) {
    // Has to come before the plain start error, or a command skipped at shutdown would be reported
    // as one that cannot start.
    if (end.interrupted && end.start_error == ECANCELED) return "not started, as the daemon stops";
    if (end.start_error != 0) return "cannot start " + cmd.argv[0] + ": " + std::strerror(end.start_error);
    if (end.await_error != 0) return std::string("cannot await its end: ") + std::strerror(end.await_error);
    // Asked before the time limit, so that a command ended by the daemon's shutdown is not blamed
    // on its limit.
    if (end.interrupted)
        return std::string("stopped, as the daemon stops") +
               (end.killed ? " (killed, as it did not end on SIGTERM)" : "");
    // Asked before stopped, so that a command with both flags set gets the fuller text.
    if (end.killed)
        return "killed " + std::to_string(KILL_AFTER_STOP.count()) + " s after its time limit of " +
               limit_text(limit) + ", as it did not end on SIGTERM";
    if (end.stopped) return "stopped at its time limit of " + limit_text(limit);
    return {};
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    // The largest unit that divides the limit evenly is used: 900000 gives "15 min", 90000 gives
    // "90 s" and 1500 gives "1500 ms". The lower bound makes a limit of 0 read "0 s".
    if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string end_text(const command& cmd, const command_end& end, std::chrono::milliseconds limit) {
    std::string failure = failure_text(cmd, end, limit);
    return failure.empty() ? wait_status_text(end.wait_status) : failure;
}

std::string keeper_start_failure(const std::string& keeper_path, int error) {
    return "cannot start the keeper " + keeper_path + ": " + std::strerror(error);
}

std::string run_fault_text(const run_fault& fault) {
    switch (fault.fault) {
        case run_fault::kind::no_cgroup:
            return "expdeployd: " + fault.what + ": cannot make its cgroup " + fault.path + ": " +
                   std::strerror(fault.error) + "; only its keeper keeps the run";
        case run_fault::kind::cannot_kill:
            // Leaves the switch for the return below it, so that each path through the function
            // returns a text.
            break;
    }
    return "expdeployd: cannot kill what is left of a run in " + fault.path + ": " + std::strerror(fault.error);
}

std::string_view end_result(const command_end& end) {
    if (succeeded(end)) return "ok";
    // A command stopped because the daemon stops is filed as failed, even if its stopped flag is
    // set too.
    if (end.stopped && !end.interrupted) return "timeout";
    return "failed";
}

void report_end(const command& cmd, const command_end& end, std::chrono::milliseconds limit,
                const report_fields& fields) {
    // Success is silent, so callers can pass in the end of every command.
    if (succeeded(end)) return;
    const std::string failure = failure_text(cmd, end, limit);
    // The macros below are reached only when the command ended by itself, as the wait status says
    // nothing useful otherwise.
    if (!failure.empty()) {
        report(severity::error, "expdeployd: " + cmd.what + ": " + failure + log_note(cmd), fields);
    } else if (WIFEXITED(end.wait_status)) {
        report(severity::error, "expdeployd: " + cmd.what + " ended with status " +
                                    std::to_string(WEXITSTATUS(end.wait_status)) + log_note(cmd),
               fields);
    } else if (WIFSIGNALED(end.wait_status)) {
        report(severity::error, "expdeployd: " + cmd.what + " ended by signal " +
                                    std::to_string(WTERMSIG(end.wait_status)) + " (" +
                                    strsignal(WTERMSIG(end.wait_status)) + ")" + log_note(cmd),
               fields);
    }
}

}  // namespace expdeployd

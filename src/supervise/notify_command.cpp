/*
 * Turns an experiment event into a command with a complete environment, decides when the ending
 * notice is due, and sorts the end of a run into a fault or none. The functions keep no state of
 * their own: the caller passes in the clock, the elapsed time and the limit. fault_of picks the
 * kind and fault_text words it, so both need the same status and limit for the text to fit.
 */
#include "supervise/notify_command.hpp"

#include <sys/wait.h>

#include <cstring>

#include "base/constants.hpp"
#include "base/times.hpp"
#include "deploy/outcome.hpp"

namespace expdeployd {

std::string_view event_word(notify_event event) {
    switch (event) {
        case notify_event::started: return "started";
        case notify_event::failed: return "failed";
        case notify_event::held: return "held";
        case notify_event::ending: return "ending";
        case notify_event::ended: return "ended";
        case notify_event::cancelled: return "cancelled";
        case notify_event::withdrawn: return "withdrawn";
    }
    // Reached only by a value outside the enumerators; with no default label the compiler can warn
    // when a new event lacks a case.
    return "unknown";
}

namespace {

std::string blank_separated(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        // The blank goes in once there is text before it, so node1 and node2 give "node1 node2"
        // and an empty list gives an empty value.
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace

std::vector<std::string> notify_environment(notify_event event, const notify_subject& subject) {
    const std::string hosts = blank_separated(subject.hosts);
    const auto variable = [](std::string_view name, std::string_view value) {
        return std::string(name).append("=").append(value);
    };
    return {variable("PATH", NOTIFY_PATH),
            variable("LANG", NOTIFY_LANG),
            variable("EXP_EVENT", event_word(event)),
            variable("EXP_ID", std::to_string(subject.exp_id)),
            variable("EXP_NAME", subject.name),
            variable("EXP_ENTRY", subject.entry),
            variable("EXP_OWNER", subject.owner),
            variable("EXP_HOSTS", hosts),
            variable("EXP_FAILED_HOSTS", blank_separated(subject.failed_hosts)),
            variable("EXP_START", utc_stamp(subject.start)),
            variable("EXP_END", utc_stamp(subject.end)),
            variable("EXP_STATUS", subject.status),
            variable("EXP_LOG", subject.log)};
}

std::string notify_step(notify_event event) {
    return "notify command for the " + std::string(event_word(event)) + " event";
}

command notify_command(const std::string& path, notify_event event, const notify_subject& subject) {
    command cmd;
    cmd.argv = {path};
    cmd.what = "experiment " + std::to_string(subject.exp_id) + " (" + subject.name + "): " + notify_step(event);
    cmd.env = notify_environment(event, subject);
    return cmd;
}

std::optional<std::time_t> ending_notice_at(std::time_t booked_end, std::int64_t duration_seconds) {
    const auto longer_than = std::chrono::duration_cast<std::chrono::seconds>(ENDING_NOTICE_LONGER_THAN).count();
    // A duration equal to the threshold still gets no notice.
    if (duration_seconds <= longer_than) return std::nullopt;
    return booked_end - std::chrono::duration_cast<std::chrono::seconds>(ENDING_NOTICE_BEFORE).count();
}

bool ending_notice_due(std::time_t booked_end, std::int64_t duration_seconds, std::time_t now, bool sent) {
    const std::optional<std::time_t> at = ending_notice_at(booked_end, duration_seconds);
    // The window is half open: a notice time of 11:50 with a booked end of 12:00 is due at 11:50
    // and at 11:59:59, not at 12:00.
    return !sent && at && now >= *at && now < booked_end;
}

std::optional<hook_fault> fault_of(const run_finish& finish, std::chrono::milliseconds ran,
                                   std::chrono::milliseconds limit) {
    // An end report settles this alone: a run that took longer than the limit without being asked
    // to end is no timeout. Without a report the measured time decides, and exactly the limit
    // counts. The check comes first because a command stopped by a signal would otherwise be told
    // as signalled.
    if (finish.report ? finish.report->end_requested : ran >= limit) return hook_fault::timed_out;
    const std::optional<int> status = finish.report ? std::optional<int>(finish.report->wait_status)
                                                    : finish.keeper_status;
    if (!status) return hook_fault::end_unknown;
    if (WIFSIGNALED(*status)) return hook_fault::signalled;
    if (!WIFEXITED(*status)) return hook_fault::end_unknown;
    if (WEXITSTATUS(*status) != 0) return hook_fault::failed;
    return std::nullopt;
}

std::string fault_text(hook_fault fault, std::optional<int> wait_status, std::chrono::milliseconds limit) {
    switch (fault) {
        case hook_fault::cannot_start:
            return "cannot start";
        case hook_fault::timed_out:
            return "stopped at its time limit of " + limit_text(limit);
        case hook_fault::failed:
            // On Linux a wait status of 768 is exit status 3. A status that is missing or of
            // another kind leaves the switch for the general text below.
            if (wait_status && WIFEXITED(*wait_status))
                return "ended with status " + std::to_string(WEXITSTATUS(*wait_status));
            break;
        case hook_fault::signalled:
            if (wait_status && WIFSIGNALED(*wait_status))
                return "ended by signal " + std::to_string(WTERMSIG(*wait_status)) + " (" +
                       strsignal(WTERMSIG(*wait_status)) + ")";
            break;
        case hook_fault::end_unknown:
            break;
    }
    return "ended, how is not known";
}

}  // namespace expdeployd

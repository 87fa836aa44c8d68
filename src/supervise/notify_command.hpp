// What the site's notify command is told, and when: the events of an
// experiment, each as the command to run with its whole environment, the
// rule for the "ending" notice, and how a run of the command failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/events.hpp"
#include "runs/command.hpp"
#include "runs/run_finish.hpp"

namespace expdeployd {

// "started", "failed", "held", "ending", "ended", "cancelled" or "withdrawn".
std::string_view event_word(notify_event event);


// The notify command's whole environment for the event: EXP_EVENT, EXP_ID,
// EXP_NAME, EXP_ENTRY, EXP_OWNER, EXP_HOSTS and EXP_FAILED_HOSTS (each
// blank-separated), EXP_START and
// EXP_END (ISO 8601 in UTC, "2026-12-22T11:50:16Z"), EXP_STATUS and EXP_LOG,
// each holding the value's bytes as they are, and a fixed PATH and LANG.
std::vector<std::string> notify_environment(notify_event event, const notify_subject& subject);

// The notify command's step as the log and reports name it: "notify command
// for the started event".
std::string notify_step(notify_event event);

// The run of the notify command at path for the event: path alone as its
// argument vector, the environment above, named for reports.
command notify_command(const std::string& path, notify_event event, const notify_subject& subject);

// When an experiment booked for duration_seconds up to booked_end hears
// "ending": ENDING_NOTICE_BEFORE before its end when it is booked for longer
// than ENDING_NOTICE_LONGER_THAN; never otherwise.
std::optional<std::time_t> ending_notice_at(std::time_t booked_end, std::int64_t duration_seconds);

// True when the "ending" notice is due at now and was not sent yet: its
// time has come and the booked end has not.
bool ending_notice_due(std::time_t booked_end, std::int64_t duration_seconds, std::time_t now, bool sent);

// How a run of the notify command failed; each is reported once.
enum class hook_fault { cannot_start, failed, signalled, timed_out, end_unknown };

// The fault of a run that ended as finish tells, having run for ran; none
// when it exited with status 0. A run that lasted its whole limit counts as
// timed out when no end report tells otherwise.
std::optional<hook_fault> fault_of(const run_finish& finish, std::chrono::milliseconds ran,
                                   std::chrono::milliseconds limit);

// The fault in words, with the command's wait status when known: "cannot
// start", "ended with status 3", "ended by signal 9 (Killed)", "stopped at
// its time limit of 60 s", "ended, how is not known".
std::string fault_text(hook_fault fault, std::optional<int> wait_status, std::chrono::milliseconds limit);

}  // namespace expdeployd

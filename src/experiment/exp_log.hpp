// The log of one experiment: where it lies, the lines the daemon writes into
// it among its programs' output, and how a reader finds those lines again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_fd.hpp"
#include "base/times.hpp"
#include "experiment/deployable.hpp"
#include "base/settings.hpp"
#include "record/rows.hpp"

namespace expdeployd {

// The log folder and "exp_<id>.log".
std::string log_path(const deploy_settings& settings, std::int32_t exp_id);

// Opens the log for appending, in a log folder that the daemon trusts (see
// open_own_folder; created 0755 when missing), never through a symbolic link
// and only when it is a regular file. An invalid descriptor, with error
// naming the path and the problem, otherwise.
owned_fd open_log(const deploy_settings& settings, std::int32_t exp_id, std::string& error);

// Every line the daemon writes into a log begins with this, so that a reader
// tells them from the programs' output.
inline constexpr std::string_view LOG_MARK = "==> expdeployd: ";

// How a command that was waited for ended, as a log line and a listing show it:
// "ended 0", "ended 3" or "ended by signal 9".
std::string wait_status_text(int wait_status);

// How a playbook ended, as its footer and the listings say it: "ended 0",
// "ended at its booked end: ended by signal 15", "cancelled by ana: ended by
// signal 15"; wait_status is none when its status is unknown.
std::string playbook_end_text(playbook_end_kind how, const std::optional<int>& wait_status,
                              const std::optional<std::string>& cancelled_by);

// The lines that open a deployment: when, the description's entry name, the
// experiment and its nodes.
std::string log_header(std::time_t started, std::string_view entry, const deployable& exp);
// One of the daemon's lines: the mark, the text with its unprintable bytes escaped, a line break.
std::string log_line(std::string_view text);
// step is "compile" or "push to HOST"; status as wait_status_text or end_text gives it.
std::string log_step(std::string_view step, std::string_view status);
std::string log_playbook_started(pid_t pid);
std::string log_footer(int wait_status, std::time_t ended, long long seconds);
// A footer that tells more than the status: "playbook HOW at T, after N s".
std::string log_footer_text(std::string_view how, std::time_t ended, long long seconds);

// One deployment as its log lines tell it.
struct logged_deployment {
    std::string started;  // as utc_stamp wrote it
    std::string entry;    // escaped as written
    std::optional<std::string> compile{};
    std::vector<std::pair<std::string, std::string>> pushes{};  // host, status
    std::optional<pid_t> playbook_pid{};
    std::optional<std::string> ended{};  // the footer's status: "ended 0", ...
    std::optional<long long> ran_seconds{};
};

// Every deployment in a log's text, in the order they were written; lines
// that are not the daemon's are passed over.
std::vector<logged_deployment> read_log(std::string_view text);

}  // namespace expdeployd

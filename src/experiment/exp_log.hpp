// The log of one experiment: where it lies, and the lines the daemon writes
// into it among its programs' output (each a log_line, base/log_line.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "experiment/deployable.hpp"

namespace expdeployd {

// The log folder and "exp_<id>.log".
std::string log_path(const deploy_settings& settings, std::int32_t exp_id);

// The lines that open a deployment: when, the description's entry name, the
// experiment and its nodes.
std::string log_header(std::time_t started, std::string_view entry, const deployable& exp);
// step is "compile" or "push to HOST"; status as wait_status_text or end_text gives it.
std::string log_step(std::string_view step, std::string_view status);
std::string log_playbook_started(pid_t pid);
std::string log_footer(int wait_status, std::time_t ended, long long seconds);
// A footer that tells more than the status: "playbook HOW at T, after N s".
std::string log_footer_text(std::string_view how, std::time_t ended, long long seconds);

}  // namespace expdeployd

// What expcancel asks of the daemon, and what it makes of the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expcancel {

// expcancel's exit statuses.
inline constexpr int status_done = 0;      // everything named was withdrawn or stopped
inline constexpr int status_not_done = 1;  // refused, not found, not ended in time, or no daemon
inline constexpr int status_usage = 2;

// One line of the daemon's answer, by its first word.
enum class outcome { withdrawn, stopping, refused, not_found, unknown };

struct answer_line {
    outcome what = outcome::unknown;
    std::string text;                       // the line as the daemon wrote it, without its line break
    std::optional<std::int32_t> stopping;  // for "stopping experiment N (...)": N
};

// The lines of an answer, in order.
std::vector<answer_line> read_answer(std::string_view answer);

// The exit status for a whole run: status_done when every line withdrew or
// stopped (stopped ones once their end was seen), status_not_done otherwise.
int exit_status(const std::vector<answer_line>& lines, bool every_stop_ended);

// The line as the terminal gets it: a line from the daemon holds no control
// byte, and one that would is escaped.
std::string shown(std::string_view line);

}  // namespace expcancel

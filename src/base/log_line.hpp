// The daemon's own lines in an experiment's log, as every writer of the log
// (the daemon, the keepers) writes them and every reader (expq) finds them
// among the programs' output.
#pragma once

#include <string>
#include <string_view>

namespace expdeployd {

// Every line the daemon writes into a log begins with this, so that a reader
// tells them from the programs' output.
inline constexpr std::string_view LOG_MARK = "==> expdeployd: ";

// One of the daemon's lines: the mark, the text with its unprintable bytes escaped, a line break.
std::string log_line(std::string_view text);

// How a command that was waited for ended, as a log line and a listing show it:
// "ended 0", "ended 3" or "ended by signal 9".
std::string wait_status_text(int wait_status);

}  // namespace expdeployd

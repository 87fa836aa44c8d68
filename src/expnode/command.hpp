// What expnode asks of the daemon, and what it makes of the answer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/rows.hpp"

namespace expnode {

// expnode's exit statuses.
inline constexpr int status_done = 0;      // every node named was drained or resumed
inline constexpr int status_not_done = 1;  // refused, not found, or no daemon
inline constexpr int status_usage = 2;

enum class verb { drain, resume, list };

struct command {
    verb what = verb::list;
    std::vector<std::string> nodes;
    std::string reason;  // for a drain
};

// The command of the words after the options (the verb first) and the
// --reason given, if any; nothing, with error set, for a usage error.
std::optional<command> read_command(std::span<const std::string> words, const std::optional<std::string>& reason,
                                    std::string& error);

// The request line of a drain or resume, its line break included.
std::string request_line(const command& asked);

// status_done when the answer has lines and each drained or resumed its node.
int exit_status(std::string_view answer);

// The nodes out of service, a line each, or a line saying there are none.
std::string list_text(std::span<const expdeployd::node_drain> drains);

}  // namespace expnode

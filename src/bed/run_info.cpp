/*
 * Turns the daemon's folders, pid and settings into lines of key=value text and back, and reads
 * that text from a run folder. Writing and parsing spell the same keys separately, so a key
 * changed in one must be changed in the other. Reading passes through the parser, and an
 * unreadable file and an incomplete text both come out as an empty optional.
 */
#include "bed/run_info.hpp"

#include <optional>

#include "base/fd_io.hpp"
#include "base/settings.hpp"
#include "base/whole_number.hpp"

namespace expdeployd {

std::string format_run_info(const run_info& info) {
    return "drop_dir=" + info.drop_dir + "\nlog_dir=" + info.log_dir + "\nstate_dir=" + info.state_dir +
           "\npid=" + std::to_string(info.pid) + "\nexclusive_nodes=" + (info.exclusive_nodes ? "1" : "0") +
           "\nsettle_seconds=" + std::to_string(info.settle_seconds) + "\nnodes_file=" + info.nodes_file + "\n";
}

std::optional<run_info> parse_run_info(std::string_view text) {
    run_info info;
    bool pid_seen = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Even the last line needs its line break: otherwise "pid=12", cut from "pid=1234", would
        // pass for a whole pid.
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t equals = line.find('=');
        // Lines without '=' are passed over, as are unknown keys further down, so added lines do
        // not break this parser.
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "drop_dir") info.drop_dir = with_slash(std::string(value));
        if (key == "log_dir") info.log_dir = with_slash(std::string(value));
        if (key == "state_dir") info.state_dir = with_slash(std::string(value));
        if (key == "nodes_file") info.nodes_file = value;
        if (key == "exclusive_nodes") info.exclusive_nodes = value == "1";
        // A value that is no whole number leaves the field as it was: SETTLE_SECONDS, unless an
        // earlier line set it.
        if (key == "settle_seconds") info.settle_seconds = whole_number<int>(value).value_or(info.settle_seconds);
        if (key == "pid") {
            const std::optional<pid_t> pid = whole_number<pid_t>(value);
            // Set anew by each pid line: an unreadable one after a good one clears the flag, and
            // the text is refused below.
            pid_seen = pid.has_value();
            info.pid = pid.value_or(0);
        }
    }
    if (info.drop_dir.empty() || info.log_dir.empty() || info.state_dir.empty() || !pid_seen) return std::nullopt;
    return info;
}

std::optional<run_info> read_run_info(const std::string& run_dir) {
    std::string text;
    if (!read_bytes(with_slash(run_dir) + std::string(RUN_INFO_NAME), 64 * 1024, text)) return std::nullopt;
    return parse_run_info(text);
}

}  // namespace expdeployd

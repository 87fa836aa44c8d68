// The tests' reading of an experiment's log: each deployment as the daemon's
// own lines in it tell it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_line.hpp"
#include "base/whole_number.hpp"

namespace testing_support {

using expdeployd::LOG_MARK;
using expdeployd::whole_number;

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

namespace log_reading {

inline bool take_prefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Reads one of the daemon's lines, its mark taken off, into the deployment it belongs to.
inline void read_line(std::string_view line, std::vector<logged_deployment>& deployments) {
    if (take_prefix(line, "deployment of ")) {
        const std::size_t at = line.rfind(" at ");
        if (at == std::string_view::npos) return;
        deployments.push_back({std::string(line.substr(at + 4)), std::string(line.substr(0, at))});
        return;
    }
    if (deployments.empty()) return;
    logged_deployment& last = deployments.back();
    if (take_prefix(line, "compile: ")) {
        last.compile = std::string(line);
    } else if (take_prefix(line, "push to ")) {
        const std::size_t colon = line.rfind(": ");
        if (colon != std::string_view::npos)
            last.pushes.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    } else if (take_prefix(line, "playbook started, pid ")) {
        last.playbook_pid = whole_number<pid_t>(line);
    } else if (take_prefix(line, "playbook ")) {
        const std::size_t at = line.rfind(" at ");
        const std::size_t after = line.rfind(", after ");
        if (at == std::string_view::npos || after == std::string_view::npos || after < at) return;
        last.ended = std::string(line.substr(0, at));
        std::string_view seconds = line.substr(after + 8);
        if (seconds.ends_with(" s")) last.ran_seconds = whole_number<long long>(seconds.substr(0, seconds.size() - 2));
    }
}

}  // namespace log_reading

// Every deployment in a log's text, in the order they were written; lines
// that are not the daemon's are passed over.
inline std::vector<logged_deployment> read_log(std::string_view text) {
    std::vector<logged_deployment> deployments;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (log_reading::take_prefix(line, LOG_MARK)) log_reading::read_line(line, deployments);
    }
    return deployments;
}

}  // namespace testing_support

#include "experiment/exp_log.hpp"

#include "base/log_line.hpp"
#include "base/quote.hpp"
#include "base/whole_number.hpp"
#include "experiment/deployable.hpp"

namespace expdeployd {

std::string log_path(const deploy_settings& settings, std::int32_t exp_id) {
    std::string dir = settings.log_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + "exp_" + std::to_string(exp_id) + ".log";
}

namespace {

bool take_prefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Reads one of the daemon's lines, its mark taken off, into the deployment it belongs to.
void read_line(std::string_view line, std::vector<logged_deployment>& deployments) {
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

}  // namespace

std::string log_header(std::time_t started, std::string_view entry, const deployable& exp) {
    std::string hosts;
    for (const exp_node& node : exp.nodes()) {
        if (!hosts.empty()) hosts += ' ';
        hosts += node.host;
    }
    return log_line(std::string("deployment of ").append(entry) + " at " + utc_stamp(started)) +
           log_line(describe_exp(exp)) + log_line("nodes: " + (hosts.empty() ? std::string("none") : hosts));
}

std::string log_step(std::string_view step, std::string_view status) {
    return log_line(std::string(step) + ": " + std::string(status));
}

std::string log_playbook_started(pid_t pid) { return log_line("playbook started, pid " + std::to_string(pid)); }

std::string log_footer(int wait_status, std::time_t ended, long long seconds) {
    return log_footer_text(wait_status_text(wait_status), ended, seconds);
}

std::string log_footer_text(std::string_view how, std::time_t ended, long long seconds) {
    return log_line("playbook " + std::string(how) + " at " + utc_stamp(ended) + ", after " + std::to_string(seconds) +
                    " s");
}

std::vector<logged_deployment> read_log(std::string_view text) {
    std::vector<logged_deployment> deployments;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (take_prefix(line, LOG_MARK)) read_line(line, deployments);
    }
    return deployments;
}

}  // namespace expdeployd

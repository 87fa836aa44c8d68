/*
 * Builds the lines of a deployment's log as strings and leaves writing them to the caller. Each
 * goes through log_line, and log_footer only puts the wait status into words before
 * log_footer_text forms the line.
 */
#include "experiment/exp_log.hpp"

#include "base/log_line.hpp"
#include "base/times.hpp"
#include "experiment/deployable.hpp"

namespace expdeployd {

std::string log_path(const deploy_settings& settings, std::int32_t exp_id) {
    std::string dir = settings.log_dir;
    // "logs" and "logs/" both give "logs/exp_12.log"; an empty log_dir gets no slash, which leaves
    // the relative path "exp_12.log".
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + "exp_" + std::to_string(exp_id) + ".log";
}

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
    // seconds is the caller's own count; ended only supplies the stamp, and the two are not
    // checked against each other.
    return log_line("playbook " + std::string(how) + " at " + utc_stamp(ended) + ", after " + std::to_string(seconds) +
                    " s");
}

}  // namespace expdeployd

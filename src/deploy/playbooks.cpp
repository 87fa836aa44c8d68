/*
 * Starts playbooks as background runs and keeps one entry for each until it ends. start hands the
 * run a callback and books the entry under the keeper's pid; when the run is over the callback
 * enters ended, which takes the entry out, adds a footer to the experiment's log and reports the
 * outcome. The map is thus the record of what runs now.
 */
#include "deploy/playbooks.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "base/fd_io.hpp"
#include "base/report.hpp"
#include "base/times.hpp"
#include "deploy/commands.hpp"
#include "deploy/exp_log.hpp"

namespace expdeployd {

namespace {

// A name no other run of this or an earlier daemon has used.
std::string end_report_name(std::int32_t exp_id, std::uint64_t count) {
    // The count tells apart runs started within the same second, the pid and the time tell apart
    // daemons: exp_12.1700000000.431.3.end is the third start of process 431.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return "exp_" + std::to_string(exp_id) + "." + std::to_string(now.tv_sec) + "." + std::to_string(getpid()) + "." +
           std::to_string(count) + ".end";
}

}  // namespace

pid_t playbooks::start(const deployable& exp, std::string_view entry, const command& playbook, std::string& error) {
    int start_error = 0;
    // The count goes up even when the start fails, so no name is tried twice. The callback holds
    // this, so the object must stay alive while its runs can still end.
    const pid_t pid = runs_.start(playbook, end_report_name(exp.exp_id(), ++started_count_), std::nullopt,
                                  PLAYBOOK_KILL_AFTER, [this](pid_t keeper, const run_finish& finish) { ended(keeper, finish); },
                                  start_error);
    if (pid == 0) {
        error = "cannot start " + playbook.argv[0] + ": " + std::strerror(start_error);
        return 0;
    }
    const std::time_t now = std::time(nullptr);
    running_.emplace(pid, running_playbook{exp.exp_id(), describe_exp(exp), std::string(entry), now,
                                           now + exp.duration()});
    return pid;
}

const running_playbook* playbooks::running_for(std::int32_t exp_id) const {
    // The map is keyed by pid, hence the search. The pointer holds until ended erases that entry;
    // other starts and ends do not move it.
    for (const auto& [pid, running] : running_)
        if (running.exp_id == exp_id) return &running;
    return nullptr;
}

void playbooks::ended(pid_t pid, const run_finish& finish) {
    const auto it = running_.find(pid);
    if (it == running_.end()) return;
    // Moved out before the erase, which destroys the entry; the rest works on this copy.
    const running_playbook done = std::move(it->second);
    running_.erase(it);
    const std::time_t ended_at = finish.ended_at();
    // Both times are wall clock, so a clock set back meanwhile would give a negative span; it
    // counts as 0.
    const long long ran = ended_at > done.started ? ended_at - done.started : 0;
    const std::optional<int> status = finish.wait_status();
    std::string error;
    const owned_fd log = open_log(settings_, done.exp_id, error);
    const std::string log_note = log.valid() ? " (log: " + log_path(settings_, done.exp_id) + ")" : std::string();
    if (log.valid()) {
        write_all(log.get(), status ? log_footer(*status, ended_at, ran) : log_footer_unknown(ended_at, ran));
    } else {
        report(severity::warning, "expdeployd: " + done.description + ": " + error +
                                      "; how its playbook ended is not noted there");
    }
    const std::string how = status ? "playbook " + wait_status_text(*status) : std::string("playbook ended with an unknown status");
    // Only a known exit with status 0 is reported as info. A signal, another status or an unknown
    // one is a warning that points to the log.
    const bool fine = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    report(fine ? severity::info : severity::warning,
           "expdeployd: " + done.description + ": " + how + " after " + span_text(ran) + (fine ? "" : log_note));
}

}  // namespace expdeployd

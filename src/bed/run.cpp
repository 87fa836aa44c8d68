#include "bed/run.hpp"

#include <sys/wait.h>

#include "base/cgroup.hpp"
#include "base/proc_stat.hpp"
#include "record/playbook_end_text.hpp"

namespace expdeployd {

std::string end_text(const playbook_end& end, const user_namer& name_of) {
    const std::optional<std::string> by =
        end.cancelled_by ? std::optional<std::string>(name_of(*end.cancelled_by)) : std::nullopt;
    return playbook_end_text(end.how, end.wait_status, by);
}

int exit_status_of(const playbook_end& end) {
    if (!end.wait_status || !WIFEXITED(*end.wait_status)) return 1;
    return WEXITSTATUS(*end.wait_status);
}

bool keeper_to_check(const deployment_view& deployment) {
    return deployment.playbook && !deployment.playbook->end && deployment.playbook->start.pid > 0;
}

namespace {

// Whether the cgroup at path holds a process, as the daemon reads it; when
// id is given, only while the folder there is still that cgroup.
bool cgroup_populated(const std::string& path, std::optional<std::uint64_t> id = std::nullopt) {
    const std::optional<run_cgroup> cgroup = run_cgroup::open_existing(path);
    return cgroup && (!id || cgroup->id() == *id) && cgroup->populated();
}

}  // namespace

bool run_alive(const playbook_start& start) {
    if (same_process_alive(start.pid, start.start_ticks)) return true;
    if (!start.cgroup.empty() && cgroup_populated(start.cgroup)) return true;
    for (const cgroup_note& scope : parse_cgroup_notes(start.session_scopes))
        if (cgroup_populated(scope.path, scope.id)) return true;
    return false;
}

run_standing standing_of(const deployment_view& deployment, bool keeper_alive, const user_namer& name_of) {
    if (!deployment.playbook) {
        if (deployment.cancelled_by)
            return {run_kind::ended, "cancelled by " + name_of(*deployment.cancelled_by) + " during its deployment: no playbook"};
        if (deployment.no_playbook_reason) return {run_kind::ended, "no playbook: " + *deployment.no_playbook_reason};
        if (deployment.ended) return {run_kind::ended, "no playbook"};
        return {run_kind::deploying, "deploying"};
    }
    const playbook_step& playbook = *deployment.playbook;
    if (playbook.end) {
        const bool known = playbook.end->how != playbook_end_kind::no_end_recorded;
        std::string text = end_text(*playbook.end, name_of);
        if (const std::string hosts = hosts_text(playbook.end->hosts); !hosts.empty()) text += ": " + hosts;
        return {known ? run_kind::ended : run_kind::no_end_recorded, text};
    }
    // Noted as starting: the daemon learns from its keeper whether it did.
    if (playbook.start.pid <= 0) return {run_kind::deploying, "deploying"};
    if (keeper_alive) return {run_kind::running, "running"};
    // The daemon marks it so when it next starts; one that watches it now
    // records the end within a second.
    return {run_kind::no_end_recorded, "no end recorded"};
}

run_standing standing_without_record(bool record_readable) {
    return {run_kind::unknown, record_readable ? "not in the record" : "record unreadable"};
}

}  // namespace expdeployd

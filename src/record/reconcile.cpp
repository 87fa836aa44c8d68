#include "record/reconcile.hpp"

#include "base/proc_stat.hpp"

namespace expdeployd {

std::optional<std::vector<recorded_playbook>> reconcile_playbooks(daemon_record& record, std::time_t when) {
    std::optional<std::vector<recorded_playbook>> recorded = record.running_playbooks();
    if (!recorded) return std::nullopt;
    std::vector<recorded_playbook> still_running;
    for (recorded_playbook& playbook : *recorded) {
        if (same_process_alive(playbook.pid, playbook.start_ticks)) {
            still_running.push_back(std::move(playbook));
        } else {
            // Not the daemon's child any more: how it ended cannot be known.
            record.note_playbook_ended(playbook.id, {std::nullopt, when, playbook_end_kind::no_end_recorded});
        }
    }
    // An end that could not be written now is kept and written later.
    return still_running;
}

}  // namespace expdeployd

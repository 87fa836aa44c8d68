// The experiments whose playbooks run now, at most one per id: each under a
// keeper (runs/run_set.hpp), its end noted in its log within a second
// of coming, however long the daemon pauses between scans. A playbook still
// running at its booked end plus the grace is ended, its whole run with it,
// and so is one its owner cancels; the site's stop playbook then ends what
// it left on the nodes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.hpp"
#include "base/settings.hpp"
#include "deploy/handover.hpp"
#include "deploy/metrics.hpp"
#include "experiment/deployable.hpp"
#include "record/record.hpp"
#include "runs/run_set.hpp"
#include "supervise/notifications.hpp"

namespace expdeployd {


// "ended" or "cancelled", as the stop playbook's exp_reason.
std::string_view reason_word(end_reason reason);


// The name of a run's end report: the deployment's in the record, so that a
// daemon started later finds it.
std::string end_report_name(deployment_id deployment, std::int32_t exp_id, std::uint64_t count);


// Why a run is ended at its booked end, as the time now tells it: "its booked
// end 12:30:50 passed 1 h 30 min ago".
std::string booked_end_passed(std::time_t booked_end, std::time_t now);

// The moment a wall-clock time falls on the loop's clock, as seen now.
event_loop::clock::time_point steady_time_of(std::time_t when);

class running_experiments : public playbook_starter {
public:
    running_experiments(event_loop& loop, run_set& runs, daemon_record& record, notifier& notify,
                        daemon_metrics& metrics, const deploy_settings& settings)
        : loop_(loop), runs_(runs), record_(record), notify_(notify), metrics_(metrics), settings_(settings) {}
    running_experiments(const running_experiments&) = delete;
    running_experiments& operator=(const running_experiments&) = delete;

    pid_t start(running_playbook run, const command& playbook, std::string& error) override;

    // Takes up again, after a restart, the playbooks the record holds as
    // running: each whose keeper is still the process that was started is
    // watched and ended at its booked end as before; for each that ended
    // meanwhile, its end is recorded from its end report, or as not
    // recorded when it left none.
    void resume();

    // Ends the run of exp_id as at its booked end, because by cancelled it;
    // false when none runs (or it is ending already).
    bool cancel(std::int32_t exp_id, uid_t by);

    const running_playbook* running_for(std::int32_t exp_id) const override;

    // Every one that runs, in no particular order.
    std::vector<const running_playbook*> all() const;

    std::size_t count() const { return running_.size(); }

    // Sets each booked end's timer again from the wall clock, which may have
    // been set since.
    void rearm();

private:
    void watch_booked_end(run_id id, running_playbook& run);
    void tell(notify_event event, const running_playbook& run, const std::string& status,
              std::vector<std::string> failed_hosts = {});
    void end_early(run_id id, end_reason reason);
    void ended(run_id id, const run_finish& finish);
    // Notes and records how the playbook ended; true when its stop playbook is to run.
    bool note_end(running_playbook& run, const run_finish& finish);
    // False when it cannot start (and is reported).
    bool start_stop_playbook(run_id id, running_playbook& run);
    // Has the session scopes the run is found in recorded with its deployment, and noted in its log.
    void note_scopes(run_id id, deployment_id deployment);

    event_loop& loop_;
    run_set& runs_;
    daemon_record& record_;
    notifier& notify_;
    daemon_metrics& metrics_;
    const deploy_settings settings_;
    // By the id of the playbook's run, which stays its key while its stop playbook runs.
    std::map<run_id, running_playbook> running_;
    std::uint64_t started_count_ = 0;
};

}  // namespace expdeployd

// Everything the daemon keeps while it runs, one member for each concern.
#pragma once

#include <vector>

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"
#include "base/settings.hpp"
#include "daemon/daemon_control.hpp"
#include "daemon/description_memory.hpp"
#include "daemon/published_metrics.hpp"
#include "daemon/scan_progress.hpp"
#include "daemon/stop.hpp"
#include "daemon/watched_folder.hpp"
#include "daemon/watched_nodes.hpp"
#include "deploy/deploy.hpp"
#include "deploy/in_progress.hpp"
#include "record/record.hpp"
#include "record/rows.hpp"
#include "runs/run_set.hpp"
#include "supervise/notifications.hpp"
#include "supervise/running.hpp"

namespace expdeployd {

// The event loop that every wait runs, the set of every child it runs and
// the playbooks among them, the record, and what the
// scans keep. Made, it has taken up again the playbooks its record holds as
// running.
class daemon_state {
public:
    explicit daemon_state(const deploy_settings& settings);
    daemon_state(const daemon_state&) = delete;
    daemon_state& operator=(const daemon_state&) = delete;

    event_loop loop;
    run_set runs;
    daemon_record record;
    published_metrics metrics;
    notifier notify;
    running_experiments running;
    deployment_in_progress deploying;
    watched_folder drop;
    watched_nodes nodes;
    description_memory memory;
    scan_progress scan;
    daemon_control control{loop};
    // The nodes out of service, by host, as the record holds them.
    std::vector<node_drain> drains;

    deploy_context context() {
        return {runs, running, record, metrics.values, notify, {stop_requested, stop_fd(), urgent_stop_fd()},
                no_deployment, &deploying};
    }

private:
    owned_fd end_reports_;
};

}  // namespace expdeployd

// Everything the daemon keeps while it runs, one member for each concern.
#pragma once

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"
#include "deploy/background.hpp"
#include "deploy/deploy.hpp"
#include "deploy/exec.hpp"
#include "deploy/in_progress.hpp"
#include "deploy/notifier.hpp"
#include "deploy/playbooks.hpp"
#include "deploy/settings.hpp"
#include "record/record.hpp"
#include "watcher/daemon_control.hpp"
#include "watcher/description_memory.hpp"
#include "watcher/published_metrics.hpp"
#include "watcher/scan_progress.hpp"
#include "watcher/watched_folder.hpp"

namespace expdeployd {

// The event loop that every wait runs, the runner of foreground commands,
// the background runs and the playbooks among them, the record, and what the
// scans keep. Made, it has taken up again the playbooks its record holds as
// running.
class daemon_state {
public:
    explicit daemon_state(const deploy_settings& settings);
    daemon_state(const daemon_state&) = delete;
    daemon_state& operator=(const daemon_state&) = delete;

    event_loop loop;
    runner commands{loop};
    background_runs runs;
    daemon_record record;
    published_metrics metrics;
    notifier notify;
    playbooks running;
    deployment_in_progress deploying;
    watched_folder drop;
    description_memory memory;
    scan_progress scan;
    daemon_control control{loop};

    deploy_context context() {
        return {commands, running, record, metrics.values, notify, no_deployment, &deploying};
    }

private:
    owned_fd end_reports_;
};

}  // namespace expdeployd

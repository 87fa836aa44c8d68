// The scan of the drop folder and the loop around it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/event_loop.hpp"
#include "bed/booking.hpp"
#include "base/owned_fd.hpp"
#include "base/spare_descriptor.hpp"
#include "deploy/deploy.hpp"
#include "runs/run_set.hpp"
#include "deploy/in_progress.hpp"
#include "supervise/running.hpp"
#include "base/settings.hpp"
#include "supervise/notifications.hpp"
#include "record/record.hpp"
#include "deploy/metrics.hpp"
#include "daemon/metrics_file.hpp"
#include "daemon/control.hpp"
#include "daemon/pause.hpp"
#include "daemon/stop.hpp"

namespace expdeployd {

// What a file looked like when the daemon last looked at it.
struct file_version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const file_version& other) const;
};
file_version version_of(const struct stat& st);

// What the scans keep between them besides the started names on disk. An
// entry is dropped once a listing that reached its end no longer shows its file.
struct scan_memory {
    template <class Value>
    struct noted {
        Value value;
        bool seen = true;
    };
    template <class Value>
    using by_name = std::map<std::string, noted<Value>, std::less<>>;

    // Deployed descriptions whose rename failed: never deployed again.
    by_name<file_version> deployed;
    // Refused descriptions, as they were then: not read again until they change.
    by_name<file_version> refused;
    // Due descriptions held back by an inventory that cannot be written, reported.
    by_name<file_version> held;
    // Editors' files already reported.
    by_name<bool> editor_files;
    // Due descriptions waiting for a playbook of the same id to end, reported.
    by_name<file_version> waiting;
    // Descriptions modified within the settle time (or ahead of the clock):
    // as first seen, and since when (monotonic) they have not changed.
    by_name<std::pair<file_version, timespec>> settling;
    // Due descriptions held while their hosts are busy, reported; since when they wait.
    by_name<file_version> held_for_hosts;
    by_name<std::time_t> held_since;
    // What this scan deployed so far, which holds its hosts for the rest of it.
    std::vector<booking> deployed_this_scan;
    // The exp_id each description gave when a scan last read it, and the
    // version of the file it was read from: what a cancel by id withdraws.
    struct read_id {
        std::int32_t exp_id = 0;
        file_version version;
    };
    by_name<read_id> exp_ids;
    // Descriptions a request withdrew while this scan ran: the listing may
    // still give their names, which then name nothing.
    std::set<std::string, std::less<>> withdrawn_this_scan;
    // The drop folder's descriptions by state, as this scan found them.
    queue_counts queue{};
    // Why the drop folder, there but not listable, was not listed (reported
    // once); empty once a listing works again.
    std::string unlisted;
};

// Everything the daemon keeps while it runs: the event loop that every wait
// runs, the set of every child it runs and the playbooks among them, its record, and the scans' memory. Made, it has
// taken up again the playbooks its record holds as running.
class daemon_state {
public:
    explicit daemon_state(const deploy_settings& settings);
    daemon_state(const daemon_state&) = delete;
    daemon_state& operator=(const daemon_state&) = delete;

    event_loop loop;
    run_set runs;
    daemon_record record;
    daemon_metrics metrics;
    metrics_file metrics_out;
    notifier notify;
    playbooks running;
    scan_memory memory;
    deployment_in_progress deploying;
    control_server control{loop};
    // The drop folder, open and locked for the daemon's life (-1 in tests
    // that scan without the lock: each scan then opens the folder by its path).
    owned_fd drop_folder;
    // Given up when there is no other descriptor to list the drop folder with.
    spare_descriptor listing_spare;

    deploy_context context() {
        return {runs, running, record, metrics, notify, {stop_requested, stop_fd(), urgent_stop_fd()}, no_deployment, &deploying};
    }

private:
    owned_fd end_reports_;
    owned_fd run_folder_;
    friend void open_control(daemon_state& state, const deploy_settings& settings);
};

// Writes where the daemon's folders are into its run folder, for the tools,
// and listens there for their requests (expcancel). Reports what fails,
// which leaves the daemon deploying as before.
void open_control(daemon_state& state, const deploy_settings& settings);

// One scan of the drop folder: every due description that has settled is
// deployed and given its started name. Ends the process when the drop
// folder is missing; when it is there but cannot be listed now (no
// descriptor, no memory), says so once and lists nothing. Requests are
// served while it deploys.
void check_files(daemon_state& state, const deploy_settings& settings);

// What a request to withdraw the description name (the file st) by uid
// meets first: the answer line when that file is being deployed (its
// deployment is then cancelled, if uid may, and it stays where it is), or
// nothing, and the scan under way is told that the name may leave the folder.
std::optional<std::string> before_withdrawal(daemon_state& state, std::string_view name, const struct stat& st,
                                             uid_t uid);

// What the program around the daemon does after each scan (the status
// page, which is drawn by the tools' code).
using after_scan = std::function<void(daemon_state& state, const deploy_settings& settings)>;

// Scans, pauses and scans again until a stop signal; then exits with status 0.
[[noreturn]] void run_scans(daemon_state& state, const deploy_settings& settings, const after_scan& then = {});

// Sets the process up for unattended running: standard output line-buffered,
// SIGPIPE ignored, SIGTERM, SIGINT and SIGHUP asking for a safe stop, the
// descriptor limit raised.
void set_up_daemon();

// Sets the process up for unattended running, takes the drop folder's lock,
// then runs the scans.
[[noreturn]] void run_daemon(const deploy_settings& settings, const after_scan& then = {});

}  // namespace expdeployd

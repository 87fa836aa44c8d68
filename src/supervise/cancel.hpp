// Withdrawing and stopping experiments at their owners' request: a waiting
// or due description leaves the queue whole (moved into STATE_DIR/withdrawn/,
// a folder only the daemon writes in, so that no member can stop or redirect
// a withdrawal); a running experiment is ended as at its booked end. Only the
// owner of the description, or root, may do either.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/events.hpp"
#include "deploy/in_progress.hpp"
#include "experiment/file_version.hpp"
#include "record/record.hpp"
#include "record/rows.hpp"
#include "supervise/running.hpp"

namespace expdeployd {

struct deploy_settings;
struct description_memory;
struct experiment;
struct file_version;
struct running_playbook;

inline constexpr std::string_view WITHDRAWN_FOLDER = "withdrawn";

// What the target of a cancel request may name. A request never carries a
// path: only one entry of the drop folder, looked up relative to the folder.
struct cancel_target {
    // One entry name: not empty, not "." or "..", no '/', no zero or other
    // control byte, and short enough for a file name.
    bool entry = false;
    std::optional<std::int32_t> exp_id;  // a decimal experiment id
};
cancel_target read_cancel_target(std::string_view target);

// The run among runs that was deployed from the file whose identity is file
// (the file NAME.started holds now), or null: the same device and inode, and
// of two such (an inode used again), the one whose modification time is the
// file's, else the one deployed last.
const running_playbook* run_of_file(const std::vector<const running_playbook*>& runs, const description_file& file);

// What the scans know of the drop folder that a cancel needs.
class scan_notes {
public:
    virtual ~scan_notes() = default;
    // The entries whose description gave exp_id when a scan last read it,
    // each with the version of its file then.
    virtual std::vector<std::pair<std::string, file_version>> entries_with(std::int32_t exp_id) const = 0;
    // Tells the scan under way that the entry may leave the folder: its
    // listing may still give the name, which then names nothing.
    virtual void leaving(std::string_view name) = 0;
    // Forgets the id noted for the entry, withdrawn.
    virtual void forget(std::string_view name) = 0;
};

// What a cancel works on.
struct cancel_scope {
    int drop_folder;  // held open for the daemon's life; -1: opened by its path for each request
    running_experiments& running;
    daemon_record& record;
    event_hook& notify;
    deployment_in_progress& deploying;
    scan_notes& scans;
};

// Carries out "cancel target" for uid, where target is a drop-folder entry
// (a description, or NAME.started for the experiment it started) or an
// experiment id. The answer's lines, one per experiment or description
// concerned, each beginning with what became of it: "withdrawn", "stopping",
// "refused" or "not found".
std::string cancel_for(const cancel_scope& scope, const deploy_settings& settings, const std::string& target, uid_t uid);

}  // namespace expdeployd

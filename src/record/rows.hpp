// What the record holds, as the daemon hands it over and the tools read it
// back: plain values, no SQL.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expdeployd {

// A deployment's row id in the record; no_deployment when it was not recorded.
using deployment_id = std::int64_t;
inline constexpr deployment_id no_deployment = 0;

// Which file a description was: its device and inode, and its modification
// time, which tells it from a later file given the same inode.
struct description_file {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
};

// The identity of the file st describes.
description_file identity_of(const struct stat& st);

struct deployment_start {
    std::string entry;  // the description's name in the drop folder
    description_file file;
    std::int32_t exp_id = 0;
    std::string name;
    uid_t owner_uid = 0;
    std::vector<std::string> hosts;  // in the order of the description
    std::time_t start = 0;           // the experiment's start, as written
    std::int64_t duration_seconds = 0;
    std::time_t booked_end = 0;      // when its playbook is ended if it still runs
    std::string log_path;
    std::time_t began = 0;  // when the deployment began
};

// How a step ended: its status as the log shows it ("ended 0", "not needed,
// out.bin is there", "stopped at its time limit of 3 s", ...).
struct step_end {
    std::string status;
    bool succeeded = false;
    std::time_t when = 0;
};

enum class push_result { ok, failed, timeout };

struct push_end {
    std::string host;
    std::string status;
    push_result result = push_result::failed;
};

struct playbook_start {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;  // field 22 of /proc/PID/stat
    std::time_t when = 0;
    std::string cgroup{};  // the path of the run's cgroup; empty: it has none
    std::string session_scopes{};  // as the tools read it back: the session scopes it was seen in
};

enum class playbook_end_kind { ended, no_end_recorded, booked_end, cancelled };

// What the playbook did on one host, as its callback plugin counted it.
struct playbook_host {
    std::string host;
    std::int64_t ok = 0;
    std::int64_t changed = 0;
    std::int64_t failed = 0;
    std::int64_t unreachable = 0;
    std::int64_t skipped = 0;
    std::string failed_task{};  // the first failed task's name; empty: none failed
    std::string message{};      // what that task (or the connection) said

    bool operator==(const playbook_host&) const = default;
};

struct playbook_end {
    std::optional<int> wait_status;  // none when it is not known
    std::time_t when = 0;
    playbook_end_kind how = playbook_end_kind::ended;
    std::optional<uid_t> cancelled_by{};  // for a cancelled one
    std::vector<playbook_host> hosts{};   // in the order the plugin named them; empty: none reported
};

// A description its owner (or root) withdrew from the queue.
struct withdrawal {
    std::string entry;
    description_file file;
    std::optional<std::int32_t> exp_id;
    std::optional<std::string> name;
    uid_t owner_uid = 0;
    uid_t by_uid = 0;
    std::time_t when = 0;
    std::string moved_to;  // where the file went, whole
};

// A node taken out of service: by whom (a uid; none: the daemon itself,
// after failed pushes), since when and why, and, once back, by whom and when.
struct node_drain {
    std::string host;  // normalised
    std::string reason;
    std::optional<uid_t> by{};
    std::time_t since = 0;
    std::optional<uid_t> resumed_by{};
    std::optional<std::time_t> resumed{};
    bool operator==(const node_drain&) const = default;
};

// A description that was refused, as it was when the refusal was reported.
struct refusal_note {
    std::string entry;
    description_file file;
    std::int64_t size = 0;
    std::vector<std::string> messages;
    std::time_t when = 0;
};

// A playbook recorded as started and not as ended.
struct recorded_playbook {
    deployment_id id = no_deployment;
    std::int32_t exp_id = 0;
    std::string name;
    std::string entry;
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    std::time_t booked_end = 0;
    std::string log_path;
    uid_t owner_uid = 0;
    std::time_t started = 0;  // when the playbook started
    std::vector<std::string> hosts;
    std::time_t start = 0;    // the experiment's start, as written
    description_file file{};  // the description it was deployed from
    std::string cgroup{};     // the path of the run's cgroup; empty: it has none
    std::string session_scopes{};  // the session scopes it was seen in, as runs/run_cgroup.hpp writes them
};

// A deployment whose description kept its name.
struct unrenamed_deployment {
    deployment_id id = no_deployment;
    bool rename_failed = false;  // else the daemon stopped before the rename
    bool cancelled = false;      // cancelled while under way: it has no playbook
};

// ---- As the tools read a deployment back ----

struct compile_step {
    std::time_t began = 0;
    std::optional<step_end> end;
};

struct push_step {
    std::string host;
    std::time_t began = 0;
    std::optional<std::time_t> ended;
    std::optional<std::string> status;
    std::optional<push_result> result;
};

struct inventory_step {
    std::string path;
    std::time_t written = 0;
};

struct playbook_step {
    playbook_start start;
    std::optional<playbook_end> end;  // none while it is recorded as running
};

enum class rename_state { pending, done, failed };

struct deployment_view {
    deployment_id id = no_deployment;
    deployment_start started;
    std::time_t booked_end = 0;
    std::optional<std::time_t> ended;              // when its playbook started or it was given up
    std::optional<std::string> no_playbook_reason;  // why it ended without a playbook
    std::optional<uid_t> cancelled_by;              // who cancelled it before its playbook started
    std::optional<compile_step> compile;
    std::vector<push_step> pushes;  // in the order they were begun
    std::optional<inventory_step> inventory;
    std::optional<playbook_step> playbook;
    rename_state rename = rename_state::pending;
    std::optional<std::string> rename_error;
    std::optional<std::time_t> renamed;  // when the rename was done or failed
};

// One push to a host, with the deployment it was part of.
struct host_push {
    deployment_id deployment = no_deployment;
    std::int32_t exp_id = 0;
    push_step push;
};

// What one playbook did on a host, with the deployment it was part of.
struct host_playbook {
    deployment_id deployment = no_deployment;
    std::int32_t exp_id = 0;
    std::time_t ended = 0;  // when the playbook ended
    playbook_host result;
};

// The words the record stores for each value, and back; nothing for a word
// it does not know.
std::string_view push_result_word(push_result result);
std::optional<push_result> push_result_of(std::string_view word);
std::string_view playbook_end_word(playbook_end_kind how);
std::optional<playbook_end_kind> playbook_end_of(std::string_view word);

}  // namespace expdeployd

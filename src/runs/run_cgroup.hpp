// A background run's cgroup (v2): every process of the run, its keeper
// first, lives in it and cannot leave it by forking, changing session or
// losing its parent. It is how the daemon knows that a run still lives and
// how it ends one whatever became of its keeper: SIGTERM to each of its
// processes, then cgroup.kill, which none escapes. A run has ended once its
// cgroup holds no process ("populated 0" in cgroup.events, which can be
// polled for changes).
//
// The cgroups of runs are children of the daemon's own cgroup v2. The
// daemon never enables controllers in its cgroup: it lives there itself,
// and cgroup v2 lets a cgroup with processes of its own hand resources to
// children only when it enables none.
//
// A run can also live in cgroups made for it by others: "runuser -l"
// opens a login session of the deploy account, and logind moves the
// runuser process, with all it starts, into a session scope of that
// session (user.slice/user-UID.slice/session-N.scope). Such a scope is
// one of the run's cgroups once it is seen holding the run's processes and
// none other; a run has ended once every one of its cgroups is empty.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cgroup.hpp"

namespace expdeployd {

// Where the cgroup2 file system is mounted, from /proc/self/mountinfo's
// text; nothing when it is not.
std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo);

// The cgroup v2 path ("/system.slice/x.service") in /proc/PID/cgroup's
// text: its "0::" line; nothing when there is none.
std::optional<std::string> unified_cgroup_of(std::string_view proc_cgroup);


// The folder of the daemon's own cgroup v2, where runs get cgroups of their
// own; nothing, with why set, when none can be used there.
std::optional<std::string> find_run_cgroup_base(std::string& why);

// Where find_run_cgroup_base found cgroup v2: its mount point and the
// daemon's own cgroup there ("/system.slice/expdeployd.service").
struct cgroup_place {
    std::string mount;
    std::string own;
};
std::optional<std::string> find_run_cgroup_base(std::string& why, cgroup_place& place);

// Whether path (a cgroup v2 path) is a login session scope of the account
// uid: user.slice/user-UID.slice/session-ID.scope at the root of the
// hierarchy, or the same below own, the daemon's own cgroup, where only the
// daemon makes cgroups (where its logins' sessions live when it runs in a
// cgroup tree of its own).
bool is_session_scope_of(std::string_view path, uid_t uid, std::string_view own);

// The rule of a run's end: its keeper gone and every one of its cgroups
// (populated, one each) empty.
bool run_over(bool keeper_gone, const std::vector<bool>& populated);


// The name of a run's cgroup: made at when by the daemon pid, for its run n.
std::string run_cgroup_name(std::time_t when, pid_t daemon, std::uint64_t n);
// The daemon whose run's cgroup name is; nothing when it is no such name.
std::optional<pid_t> run_cgroup_daemon(std::string_view name);

// Removes the empty cgroups of runs under base that daemons no longer
// running left there (a run that ended while no daemon watched it, of which
// the record knows nothing: a stop playbook, a notification).
void remove_left_run_cgroups(const std::string& base);


}  // namespace expdeployd

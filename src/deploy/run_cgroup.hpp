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
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/owned_fd.hpp"

namespace expdeployd {

// Where the cgroup2 file system is mounted, from /proc/self/mountinfo's
// text; nothing when it is not.
std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo);

// The cgroup v2 path ("/system.slice/x.service") in /proc/PID/cgroup's
// text: its "0::" line; nothing when there is none.
std::optional<std::string> unified_cgroup_of(std::string_view proc_cgroup);

// Whether cgroup.events' text says the cgroup holds processes; nothing
// when it has no populated line.
std::optional<bool> populated_in(std::string_view events);

// The folder of the daemon's own cgroup v2, where runs get cgroups of their
// own; nothing, with why set, when none can be used there.
std::optional<std::string> find_run_cgroup_base(std::string& why);

// The name of a run's cgroup: made at when by the daemon pid, for its run n.
std::string run_cgroup_name(std::time_t when, pid_t daemon, std::uint64_t n);
// The daemon whose run's cgroup name is; nothing when it is no such name.
std::optional<pid_t> run_cgroup_daemon(std::string_view name);

// Removes the empty cgroups of runs under base that daemons no longer
// running left there (a run that ended while no daemon watched it, of which
// the record knows nothing: a stop playbook, a notification).
void remove_left_run_cgroups(const std::string& base);

class run_cgroup {
public:
    // Makes the cgroup name under base; nothing with error set when it cannot.
    static std::optional<run_cgroup> make(const std::string& base, const std::string& name, int& error);
    // Opens the cgroup at path, made earlier (by a daemon before this one);
    // nothing when it is not there.
    static std::optional<run_cgroup> open_existing(const std::string& path);

    const std::string& path() const { return path_; }
    int folder() const { return folder_.get(); }
    // cgroup.events, open for poll (POLLPRI) on each change.
    int events() const { return events_.get(); }

    // Whether any process is in it; true when that cannot be read, so that
    // a run is never taken for ended by a fault of the reading.
    bool populated() const;
    // Sends signal_number to each of its processes; how many there were.
    int signal_all(int signal_number) const;
    // Kills every process in it at once (cgroup.kill); false when it cannot.
    bool kill_all() const;
    // Removes it, once empty.
    void remove() const;

private:
    run_cgroup(std::string path, owned_fd folder, owned_fd events)
        : path_(std::move(path)), folder_(std::move(folder)), events_(std::move(events)) {}
    std::string path_;
    owned_fd folder_;
    owned_fd events_;
};

}  // namespace expdeployd

// The daemon's background runs, each under a keeper of its own (see
// runs/keeper_protocol.hpp) and, where cgroup v2 can be used, in a cgroup
// of its own (runs/run_cgroup.hpp), watched on the event loop: those it started,
// and those a daemon before it started, which it watches again after a
// restart. A run is signalled only through a pidfd that was checked to be
// the recorded process, never by a pid that may have been given to another,
// and known by an id of the set's own, never by its keeper's pid: the kernel
// gives that pid to another process once the keeper is reaped, and runs
// outlive their keepers in the daemon's bookkeeping (a stop playbook after
// its playbook, an end report read later). A run in a cgroup lives until
// its cgroup is empty, whatever became of its keeper, and can be ended
// without it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"
#include "runs/exec.hpp"
#include "runs/keeper_protocol.hpp"
#include "runs/run_cgroup.hpp"

namespace expdeployd {

// How a background run ended, as far as the daemon can tell.
struct run_finish {
    std::optional<run_end_report> report;  // the keeper's, when it left one
    std::optional<int> keeper_status;      // when the keeper was the daemon's own child
    bool seen_ending = false;              // the daemon saw the run's cgroup empty
    std::time_t noticed_at = 0;
    // The command's wait status, when known: from the report, else from a
    // keeper that ended by itself.
    std::optional<int> wait_status() const;
    // When the command ended: the report's time, else when its end was noticed.
    std::time_t ended_at() const;
};

// Where the keepers are and where they leave their end reports.
struct keeper_place {
    std::string keeper_path;  // the keeper's program
    int end_dir_fd = -1;      // the folder of end reports; -1: none (ends then known from the keeper's status)
    std::string cgroup_base{};  // where runs get cgroups of their own; empty: nowhere, each is kept by its keeper alone
    cgroup_place cgroups{};     // where cgroup_base was found
    // The account whose login sessions runs open (runuser -l), whose
    // session scopes a run may come to live in; none: no run's scope is taken.
    std::optional<uid_t> session_uid{};
};

// A run's id in its set: handed out once per set, never 0.
using run_id = std::uint64_t;
inline constexpr run_id no_run = 0;

class background_runs {
public:
    using end_handler = std::function<void(run_id run, const run_finish&)>;
    // Told of each change of the cgroups a run came to live in beside its own: all of them.
    using scopes_handler = std::function<void(run_id run, const std::vector<cgroup_note>& scopes)>;

    background_runs(event_loop& loop, keeper_place place) : loop_(loop), place_(std::move(place)) {}
    background_runs(const background_runs&) = delete;
    background_runs& operator=(const background_runs&) = delete;

    void set_place(keeper_place place) { place_ = std::move(place); }
    const keeper_place& place() const { return place_; }

    // Starts cmd under a keeper, its output into cmd.log (or the daemon's
    // own), ended after limit when one is given, killed kill_after after it
    // is asked to end. end_name names its end report. A held keeper starts
    // its command only once release is called; should the daemon end before
    // that, it never does. The run's id, or no_run with error set when it
    // cannot start.
    run_id start(const command& cmd, const std::string& end_name, std::optional<std::chrono::milliseconds> limit,
                std::chrono::seconds kill_after, end_handler on_end, int& error, bool held = false);

    // Lets the held keeper of the run start its command.
    void release(run_id id);

    // Watches the run whose keeper is pid, started at start_ticks by an
    // earlier daemon in the cgroup at cgroup_path (empty: none) and the
    // scopes it was seen in: its id, or no_run when that process is gone (or
    // pid now names another) and its cgroups, if any, are empty: its end
    // report, if any, is then for finish_gone. A run whose keeper is gone is
    // still watched, and ended, through its cgroups. A scope is taken again
    // only while the run's own cgroup is there (the machine has not started
    // again since) and only when its folder is the very one noted.
    run_id adopt(pid_t pid, std::uint64_t start_ticks, const std::string& end_name, const std::string& cgroup_path,
                 const std::vector<cgroup_note>& scopes, std::chrono::seconds kill_after, end_handler on_end);

    // While the run's keeper lives, the daemon looks now and then for the
    // session scopes the run's processes were moved to; handler is told of
    // each it takes.
    void on_new_scopes(run_id id, scopes_handler handler);
    // The session scopes the run lives in beside its own cgroup.
    std::vector<cgroup_note> scopes_of(run_id id) const;

    // How a run that ended while no daemon watched it ended: its end report
    // if it left one (which is then removed).
    run_finish finish_gone(const std::string& end_name);

    // Ends the run: asks its keeper (SIGTERM, which it passes on to the
    // run; SIGKILL kill_after later), or, when the keeper is gone, sends
    // SIGTERM to each process of its cgroup; what is left of it in its
    // cgroup after that is killed with cgroup.kill. False when it is not
    // watched, or can be reached neither way.
    bool end(run_id id);

    bool watched(run_id id) const { return runs_.count(id) != 0; }
    // The pid of the run's keeper, for messages and the record; 0 when it is not watched.
    pid_t keeper_pid(run_id id) const;
    // Whether the run's keeper is still there (else only its cgroup keeps the run).
    bool keeper_alive(run_id id) const;
    // The path of the run's cgroup, for the record; empty when it has none.
    std::string cgroup_of(run_id id) const;
    std::size_t count() const { return runs_.size(); }

private:
    struct run {
        pid_t pid;
        owned_fd pidfd;  // not valid once the keeper is gone
        bool child;
        std::string end_name;
        end_handler on_end;
        event_loop::timer_id limit_timer = 0;
        owned_fd go{};  // the write end of a held keeper's go pipe
        std::optional<run_cgroup> cgroup{};
        std::chrono::seconds kill_after{10};
        event_loop::timer_id kill_timer = 0;
        std::optional<run_finish> keeper_end{};  // once the keeper is gone
        std::vector<run_cgroup> scopes{};         // the session scopes it came to live in
        scopes_handler on_scopes{};
        event_loop::timer_id scan_timer = 0;
        std::chrono::milliseconds scan_every{100};
    };
    run_id watch(run entry);
    // The keeper has ended; the run with it, unless its cgroup still holds processes.
    void collect(run_id id);
    // Called on each change of the cgroup.events of one of the run's cgroups.
    void cgroup_changed(run_id id);
    // Whether every cgroup of the run is empty.
    bool all_empty(const run& entry) const;
    // Looks for the session scopes the run's processes live in, then again later.
    void scan_scopes(run_id id);
    void watch_scope(run_id id, run_cgroup scope);
    void finish(run_id id);
    void kill_rest(run_id id);
    std::optional<run_end_report> take_report(const std::string& end_name);

    event_loop& loop_;
    keeper_place place_;
    std::map<run_id, run> runs_;
    run_id last_id_ = no_run;
};

// The keeper's program: kept as given, else the one beside the running
// program, else the installed one.
std::string find_keeper(const std::string& given);

}  // namespace expdeployd

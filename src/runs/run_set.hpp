// Every child process of the daemon, in one set driven by the daemon's
// event loop: the commands it runs itself, with pipes to their input and
// output and a time limit each (a compile, the pushes), the helpers that end
// and clean up after one that had to be stopped (the engine's stop of a
// container), and the background runs under keepers of their own (see
// deploy/keeper_protocol.hpp), in cgroups of their own where cgroup v2 can be
// used (deploy/run_cgroup.hpp): those it started, and those a daemon before
// it started, which it watches again after a restart.
//
// A run is known by an id of the set's own, never by a pid: the kernel
// gives a pid to another process once its owner is reaped, and runs outlive
// their processes in the daemon's bookkeeping (a stop playbook after its
// playbook, an end report read later). A command of the daemon's own is
// signalled, with its process group, while it is its unreaped child; a
// keeper only through a pidfd that was checked to be the recorded process.
// A run in a cgroup lives until its cgroup is empty, whatever became of its
// keeper, and can be ended without it.
//
// The set prints nothing: it tells of ends, and of what it could not do,
// through handlers; the daemon words them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"
#include "runs/command.hpp"
#include "runs/log_sink.hpp"
#include "runs/run_cgroup.hpp"
#include "runs/run_finish.hpp"

namespace expdeployd {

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

// What the set could not do for a run, which goes on without it.
struct run_fault {
    enum class kind {
        no_cgroup,    // a kept run got no cgroup of its own: only its keeper keeps it
        cannot_kill,  // what was left of a run in a cgroup could not be killed
    };
    kind fault;
    std::string what;  // the run's command's what (no_cgroup)
    std::string path;  // the cgroup's path
    int error = 0;
};

class run_set {
public:
    // Told how a command the daemon ran itself ended, once it and its helpers are done.
    using command_handler = std::function<void(run_id run, const command_end& end)>;
    // Told how a run under a keeper ended.
    using end_handler = std::function<void(run_id run, const run_finish&)>;
    // Told of each change of the cgroups a run came to live in beside its own: all of them.
    using scopes_handler = std::function<void(run_id run, const std::vector<cgroup_note>& scopes)>;
    using fault_handler = std::function<void(const run_fault& fault)>;

    explicit run_set(event_loop& loop, keeper_place place = {}) : loop_(loop), place_(std::move(place)) {}
    run_set(const run_set&) = delete;
    run_set& operator=(const run_set&) = delete;

    event_loop& loop() { return loop_; }
    void set_place(keeper_place place) { place_ = std::move(place); }
    const keeper_place& place() const { return place_; }
    // Where the set tells what it could not do; nowhere until set.
    void on_fault(fault_handler handler) { on_fault_ = std::move(handler); }

    // Starts cmd as the daemon's child in a process group of its own, its
    // input and output through pipes, stopped once limit has passed (its
    // end_first run and awaited first, then SIGTERM, SIGKILL KILL_AFTER_STOP
    // later; its clean_after once it has ended). cmd must live until on_end
    // is told, which is always from the loop. The run's id, or no_run with
    // error set when no process could be made.
    run_id start(const command& cmd, std::chrono::milliseconds limit, command_handler on_end, int& error);

    // Starts cmd under a keeper, its output into cmd.log (or the daemon's
    // own), ended after limit when one is given, killed kill_after after it
    // is asked to end. end_name names its end report. A held keeper starts
    // its command only once release is called; should the daemon end before
    // that, it never does. The run's id, or no_run with error set when it
    // cannot start.
    run_id start_kept(const command& cmd, const std::string& end_name,
                      std::optional<std::chrono::milliseconds> limit, std::chrono::seconds kill_after,
                      end_handler on_end, int& error, bool held = false);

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

    // Ends the run. A command of the daemon's own is stopped as at its limit
    // (interrupted: because the daemon stops). A kept run: its keeper is
    // asked (SIGTERM, which it passes on to the run; SIGKILL kill_after
    // later), or, when the keeper is gone, each process of its cgroup is sent
    // SIGTERM; what is left of it in its cgroup after that is killed with
    // cgroup.kill. False when it is not watched, or can be reached neither way.
    bool end(run_id id, bool interrupted = false);

    // The pid of the run's process (a kept run's keeper), for messages and
    // the record; 0 when it is not watched.
    pid_t keeper_pid(run_id id) const;
    // Whether the run's process is still there (else only its cgroup keeps the run).
    bool keeper_alive(run_id id) const;
    // The path of the run's cgroup, for the record; empty when it has none.
    std::string cgroup_of(run_id id) const;
    // How many runs the set watches, helpers included.
    std::size_t count() const { return runs_.size(); }

private:
    struct run {
        pid_t pid = 0;
        owned_fd pidfd{};  // not valid once the process is gone
        bool kept = false;
        std::chrono::milliseconds kill_after{0};
        event_loop::timer_id limit_timer = 0;
        event_loop::timer_id kill_timer = 0;

        // A command of the daemon's own.
        const command* cmd = nullptr;
        std::optional<command> helper_cmd{};  // a helper's command, held here
        command_end end{};
        command_handler on_command_end{};
        owned_fd input{};
        std::string_view unwritten{};
        owned_fd output{};
        labelled_lines lines{""};
        bool helper = false;
        bool collected = false;
        bool ending_first = false;  // its end_first helper runs
        bool clean_due = false;     // ended while end_first ran: clean_after follows it
        int helpers = 0;            // its helpers under way

        // A run under a keeper.
        bool child = false;  // the keeper is the daemon's own child
        std::string end_name{};
        end_handler on_end{};
        owned_fd go{};  // the write end of a held keeper's go pipe
        std::optional<run_cgroup> cgroup{};
        std::optional<run_finish> keeper_end{};  // once the keeper is gone
        std::vector<run_cgroup> scopes{};         // the session scopes it came to live in
        scopes_handler on_scopes{};
        event_loop::timer_id scan_timer = 0;
        std::chrono::milliseconds scan_every{100};
    };

    run* find(run_id id);
    run_id start_child(run entry, std::chrono::milliseconds limit, int& error);
    void feed_input(run_id id);
    void drain_output(run& r);
    void stop_child(run_id id, bool interrupted);
    // SIGTERM now, what is left killed kill_after (and, for a keeper that
    // was asked, a margin) later: the one ending of every run.
    bool terminate(run_id id);
    void kill_rest(run_id id);
    void collect_child(run_id id);
    void run_helper(run_id of, const std::vector<std::string>& argv, std::function<void()> then);
    void report_if_done(run_id id);

    run_id watch_kept(run entry);
    // The keeper has ended; the run with it, unless its cgroup still holds processes.
    void collect_keeper(run_id id);
    // Called on each change of the cgroup.events of one of the run's cgroups.
    void cgroup_changed(run_id id);
    // Whether every cgroup of the run is empty.
    bool all_empty(const run& entry) const;
    // Looks for the session scopes the run's processes live in, then again later.
    void scan_scopes(run_id id);
    void watch_scope(run_id id, run_cgroup scope);
    void finish_kept(run_id id);
    std::optional<run_end_report> take_report(const std::string& end_name);
    void tell(run_fault fault) const;

    event_loop& loop_;
    keeper_place place_;
    fault_handler on_fault_;
    std::map<run_id, run> runs_;
    run_id last_id_ = no_run;
};

}  // namespace expdeployd

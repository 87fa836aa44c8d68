#include "runs/run_set.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/constants.hpp"
#include "base/fd_io.hpp"
#include "base/proc_stat.hpp"
#include "base/process_tree.hpp"
#include "runs/keeper_protocol.hpp"
#include "runs/pidfd.hpp"
#include "runs/spawn.hpp"

namespace expdeployd {

namespace {

using clock = event_loop::clock;
using std::chrono::milliseconds;

// How long after its own SIGKILL a keeper that lives has to see its run end
// and leave its report, before cgroup.kill ends what is left, the keeper too.
constexpr std::chrono::seconds KEEPER_KILL_MARGIN{5};

// How often, at most, the daemon looks for the session scopes of a run
// whose keeper lives: runuser opens its session within moments of its
// start, and a playbook may start more than one.
constexpr std::chrono::seconds SCOPE_SCAN_EVERY{5};

// Now plus limit, without overflowing for a limit of centuries.
clock::time_point deadline_after(milliseconds limit) {
    const clock::time_point now = clock::now();
    const auto room = std::chrono::duration_cast<milliseconds>(clock::time_point::max() - now);
    return now + std::min(limit, room);
}

// A command's group, and the command itself should it have left the group:
// it is not collected yet, so its pid is still its own.
void signal_child(pid_t pid, int signal_number) {
    kill(-pid, signal_number);
    kill(pid, signal_number);
}

// What a keeper left in the end reports' folder under name: only a keeper,
// as root, can have put it there.
std::optional<std::string> read_left(int folder, const std::string& name) {
    if (folder < 0 || name.empty()) return std::nullopt;
    const owned_fd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    std::string text;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        !read_fd(fd.get(), 4096 + 2 * HOST_REPORT_LIMIT, text))
        return std::nullopt;
    return text;
}

}  // namespace

run_set::run* run_set::find(run_id id) {
    const auto it = runs_.find(id);
    return it == runs_.end() ? nullptr : &it->second;
}

void run_set::tell(run_fault fault) const {
    if (on_fault_) on_fault_(fault);
}

// Commands of the daemon's own.

run_id run_set::start(const command& cmd, milliseconds limit, command_handler on_end, int& error) {
    run entry;
    entry.cmd = &cmd;
    entry.on_command_end = std::move(on_end);
    return start_child(std::move(entry), limit, error);
}

run_id run_set::start_child(run entry, milliseconds limit, int& error) {
    const command& cmd = entry.helper_cmd ? *entry.helper_cmd : *entry.cmd;
    int input_fds[2] = {-1, -1};
    int output_fds[2] = {-1, -1};
    const auto close_all = [&] {
        for (int fd : {input_fds[0], input_fds[1], output_fds[0], output_fds[1]})
            if (fd != -1) close(fd);
    };
    if ((cmd.input && (pipe2(input_fds, O_CLOEXEC) != 0 || fcntl(input_fds[1], F_SETFL, O_NONBLOCK) != 0)) ||
        (cmd.log && (pipe2(output_fds, O_CLOEXEC) != 0 || fcntl(output_fds[0], F_SETFL, O_NONBLOCK) != 0))) {
        error = errno;
        close_all();
        return no_run;
    }
    pid_t pid;
    error = spawn_child(cmd.argv, input_fds[0], output_fds[1], child_group::own_group, pid, {}, nullptr, cmd.env);
    if (error != 0) {
        close_all();
        return no_run;
    }
    close(input_fds[0]);
    close(output_fds[1]);
    const run_id id = ++last_id_;
    run& r = runs_.emplace(id, std::move(entry)).first->second;
    if (r.helper_cmd) r.cmd = &*r.helper_cmd;
    r.pid = pid;
    r.kill_after = KILL_AFTER_STOP;
    r.pidfd.reset(open_pidfd(pid));
    r.input.reset(input_fds[1]);
    r.output.reset(output_fds[0]);
    r.lines = labelled_lines(cmd.label);
    if (!r.pidfd.valid()) {
        // Without its pidfd the child cannot be watched under its limit.
        r.end.await_error = errno;
        kill(-pid, SIGKILL);
        while (waitpid(pid, &r.end.wait_status, 0) < 0 && errno == EINTR) {
        }
        r.input.reset();
        r.output.reset();
        r.collected = true;
        // Told from the loop, as every end is.
        r.limit_timer = loop_.at(clock::now(), [this, id] {
            if (run* later = find(id)) later->limit_timer = 0;
            report_if_done(id);
        });
        return id;
    }
    if (cmd.input) {
        r.unwritten = *cmd.input;
        // An empty pipe takes a node's usual input whole, without a round through the loop.
        feed_input(id);
        if (r.input.valid()) loop_.watch(r.input.get(), POLLOUT, [this, id](short) { feed_input(id); });
    }
    if (r.output.valid()) loop_.watch(r.output.get(), POLLIN, [this, id](short) {
        if (run* c = find(id)) drain_output(*c);
    });
    loop_.watch(r.pidfd.get(), POLLIN, [this, id](short) { collect_child(id); });
    r.limit_timer = loop_.at(deadline_after(limit), [this, id] {
        if (run* c = find(id)) c->limit_timer = 0;
        stop_child(id, false);
    });
    return id;
}

// Writes as much of the input as the pipe takes now; closes it once it is
// all written or the command has stopped reading (its status tells why).
void run_set::feed_input(run_id id) {
    run* c = find(id);
    if (c == nullptr || !c->input.valid()) return;
    while (!c->unwritten.empty()) {
        const ssize_t wrote = write(c->input.get(), c->unwritten.data(), c->unwritten.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN) return;
        if (wrote <= 0) break;
        c->unwritten.remove_prefix(static_cast<std::size_t>(wrote));
    }
    loop_.unwatch(c->input.get());
    c->input.reset();
}

void run_set::drain_output(run& c) {
    if (!c.output.valid()) return;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(c.output.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return;
        if (got <= 0) break;
        c.lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), *c.cmd->log);
    }
    c.lines.finish(*c.cmd->log);
    loop_.unwatch(c.output.get());
    c.output.reset();
}

// Ends the command: what it started elsewhere first, then its group.
void run_set::stop_child(run_id id, bool interrupted) {
    run* c = find(id);
    if (c == nullptr || c->end.stopped || c->collected) return;
    c->end.stopped = true;
    c->end.interrupted = interrupted;
    loop_.cancel(c->limit_timer);
    c->limit_timer = 0;
    if (c->helper || c->cmd->end_first.empty()) {
        terminate(id);
        return;
    }
    c->ending_first = true;
    run_helper(id, c->cmd->end_first, [this, id] {
        run* still = find(id);
        if (still == nullptr) return;
        still->ending_first = false;
        if (!still->collected) {
            terminate(id);
        } else if (still->clean_due) {
            still->clean_due = false;
            run_helper(id, still->cmd->clean_after, {});
        }
    });
}

bool run_set::terminate(run_id id) {
    run* r = find(id);
    if (r == nullptr) return false;
    milliseconds kill_after = r->kill_after;
    if (!r->kept) {
        signal_child(r->pid, SIGTERM);
    } else {
        const bool asked = r->pidfd.valid() && signal_pidfd(r->pidfd.get(), SIGTERM) == 0;
        if (!r->cgroup) return asked;
        // Without its keeper, the daemon does what the keeper would have done.
        if (!asked) {
            r->cgroup->signal_all(SIGTERM);
            for (const run_cgroup& scope : r->scopes) scope.signal_all(SIGTERM);
        } else {
            kill_after += KEEPER_KILL_MARGIN;
        }
    }
    if (r->kill_timer == 0) r->kill_timer = loop_.at(clock::now() + kill_after, [this, id] { kill_rest(id); });
    return true;
}

void run_set::kill_rest(run_id id) {
    run* r = find(id);
    if (r == nullptr) return;
    r->kill_timer = 0;
    if (!r->kept) {
        // Nothing is due after this: the pidfd tells when the group's leader is gone.
        r->end.killed = true;
        signal_child(r->pid, SIGKILL);
        return;
    }
    std::vector<const run_cgroup*> all{&*r->cgroup};
    for (const run_cgroup& scope : r->scopes) all.push_back(&scope);
    for (const run_cgroup* cgroup : all)
        if (cgroup->populated() && !cgroup->kill_all())
            tell({run_fault::kind::cannot_kill, r->cmd != nullptr ? r->cmd->what : "", cgroup->path(), errno});
}

void run_set::collect_child(run_id id) {
    run* found = find(id);
    if (found == nullptr || found->collected) return;
    run& c = *found;
    command_end& end = c.end;
    while (waitpid(c.pid, &end.wait_status, 0) < 0) {
        if (errno != EINTR) {
            end.await_error = errno;
            break;
        }
    }
    // What a stopped command started must not outlive it.
    if (end.stopped) kill(-c.pid, SIGKILL);
    if (c.output.valid()) {
        // What is in the pipe now; a process the command left behind may
        // hold it open for ever, and its later output is not waited for.
        drain_output(c);
        if (c.output.valid()) {
            c.lines.finish(*c.cmd->log);
            loop_.unwatch(c.output.get());
            c.output.reset();
        }
    }
    loop_.unwatch(c.pidfd.get());
    c.pidfd.reset();
    if (c.input.valid()) {
        loop_.unwatch(c.input.get());
        c.input.reset();
    }
    loop_.cancel(c.limit_timer);
    loop_.cancel(c.kill_timer);
    c.limit_timer = c.kill_timer = 0;
    c.collected = true;
    if (!c.helper && end.stopped && !c.cmd->clean_after.empty()) {
        // After the engine's own end of it, when that still runs.
        if (c.ending_first) {
            c.clean_due = true;
        } else {
            run_helper(id, c.cmd->clean_after, {});
        }
    }
    report_if_done(id);
}

// Starts a helper of the run under its own limit, its output going where
// the run's goes; then runs once it has ended, or at once when it cannot start.
void run_set::run_helper(run_id of, const std::vector<std::string>& argv, std::function<void()> then) {
    run* owner = find(of);
    if (owner == nullptr) return;
    const command& cmd = *owner->cmd;
    run entry;
    entry.helper = true;
    entry.helper_cmd = command{argv, std::nullopt, cmd.what, cmd.log, cmd.label};
    entry.on_command_end = [this, of, then](run_id, const command_end&) {
        if (run* served = find(of)) --served->helpers;
        if (then) then();
        report_if_done(of);
    };
    ++owner->helpers;
    int error = 0;
    if (start_child(std::move(entry), KILL_AFTER_STOP * 3, error) != no_run) return;
    if (run* served = find(of)) --served->helpers;
    if (then) then();
}

void run_set::report_if_done(run_id id) {
    const auto it = runs_.find(id);
    if (it == runs_.end() || it->second.kept) return;
    const run& c = it->second;
    if (!c.collected || c.limit_timer != 0 || c.ending_first || c.clean_due || c.helpers > 0) return;
    const command_handler told = std::move(it->second.on_command_end);
    const command_end end = c.end;
    runs_.erase(it);
    if (told) told(id, end);
}

// Runs under keepers.

run_id run_set::start_kept(const command& cmd, const std::string& end_name, std::optional<milliseconds> limit,
                           std::chrono::seconds kill_after, end_handler on_end, int& error, bool held) {
    keeper_request request;
    request.env = cmd.env;
    request.await_go = held;
    request.host_report = cmd.host_report;
    request.log = cmd.log != nullptr && cmd.log->fd() >= 0;
    if (request.log) {
        request.log_limit = cmd.log->limit();
        request.log_path = cmd.log->path();
        request.log_full = cmd.log->limit_reached();
        request.log_failed = cmd.log->failed();
    }
    request.kill_after = kill_after;
    if (place_.end_dir_fd >= 0) request.end_name = end_name;
    request.what = cmd.what;
    request.argv = cmd.argv;
    std::optional<run_cgroup> cgroup;
    if (!place_.cgroup_base.empty()) {
        // Named for this daemon and run: a name no other run, of this or another daemon, has.
        const std::string name = run_cgroup_name(std::time(nullptr), getpid(), last_id_ + 1);
        int cgroup_error = 0;
        cgroup = run_cgroup::make(place_.cgroup_base, name, cgroup_error);
        if (!cgroup) tell({run_fault::kind::no_cgroup, cmd.what, place_.cgroup_base + "/" + name, cgroup_error});
        request.cgroup = cgroup.has_value();
    }
    // Its descriptors stand at fixed numbers (KEEPER_*_FD); one it is not
    // given is /dev/null there, which it never uses.
    const owned_fd nothing(open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<int> pass{request.log ? cmd.log->fd() : nothing.get(),
                          place_.end_dir_fd >= 0 ? place_.end_dir_fd : nothing.get()};
    int go_fds[2] = {-1, -1};
    if (held) {
        if (pipe2(go_fds, O_CLOEXEC) != 0) {
            error = errno;
            return no_run;
        }
        pass.push_back(go_fds[0]);
    }
    if (cgroup) {
        if (!held) pass.push_back(nothing.get());
        pass.push_back(cgroup->folder());
    }
    owned_fd go_read(go_fds[0]), go(go_fds[1]);
    pid_t pid = 0;
    // Blocked from its first instruction, so that an end asked for at once
    // waits for the keeper to take it, rather than ending the keeper alone.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&blocked, s);
    error = spawn_child(keeper_argv(place_.keeper_path, request), -1, -1, child_group::own_session, pid, pass,
                        &blocked);
    if (error != 0) {
        if (cgroup) cgroup->remove();
        return no_run;
    }
    go_read.reset();
    run entry;
    entry.pid = pid;
    entry.pidfd.reset(open_pidfd(pid));
    entry.child = true;
    entry.end_name = request.end_name;
    entry.on_end = std::move(on_end);
    entry.go = std::move(go);
    entry.cgroup = std::move(cgroup);
    entry.kill_after = kill_after;
    if (!entry.pidfd.valid()) {
        // Unwatched, it would run on unbounded and unknown: it goes at once.
        error = errno;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (entry.cgroup) entry.cgroup->remove();
        return no_run;
    }
    const run_id id = watch_kept(std::move(entry));
    if (limit) runs_.at(id).limit_timer = loop_.at(deadline_after(*limit), [this, id] {
        if (run* r = find(id)) r->limit_timer = 0;
        end(id);
    });
    return id;
}

run_id run_set::adopt(pid_t pid, std::uint64_t start_ticks, const std::string& end_name,
                      const std::string& cgroup_path, const std::vector<cgroup_note>& scopes,
                      std::chrono::seconds kill_after, end_handler on_end) {
    owned_fd pidfd(pid > 0 ? open_pidfd(pid) : -1);
    // Checked after the pidfd is open: from then on it names that process,
    // whatever the kernel does with the number.
    if (pidfd.valid() && !same_process_alive(pid, start_ticks)) pidfd.reset();
    std::optional<run_cgroup> cgroup = cgroup_path.empty() ? std::nullopt : run_cgroup::open_existing(cgroup_path);
    std::vector<run_cgroup> found;
    // The run's own cgroup, named for its time and daemon, is gone once the
    // machine has started again; so is every scope it lived in, and a scope
    // of the same path now is another login's.
    for (const cgroup_note& note : cgroup ? scopes : std::vector<cgroup_note>{})
        if (std::optional<run_cgroup> scope = run_cgroup::open_existing(note.path); scope && scope->id() == note.id)
            found.push_back(std::move(*scope));
    run entry;
    entry.pid = pid;
    entry.pidfd = std::move(pidfd);
    entry.end_name = end_name;
    entry.on_end = std::move(on_end);
    entry.cgroup = std::move(cgroup);
    entry.scopes = std::move(found);
    if (!entry.pidfd.valid() && all_empty(entry)) {
        if (entry.cgroup) entry.cgroup->remove();
        return no_run;
    }
    entry.kill_after = kill_after;
    if (!entry.pidfd.valid()) {
        // Its keeper is gone and the run is not: its report, if it left one, waits for the run's end.
        run_finish keeper_end;
        keeper_end.report = take_report(end_name);
        entry.keeper_end = keeper_end;
    }
    return watch_kept(std::move(entry));
}

run_id run_set::watch_kept(run entry) {
    const run_id id = ++last_id_;
    entry.kept = true;
    run& r = runs_.emplace(id, std::move(entry)).first->second;
    if (r.pidfd.valid()) loop_.watch(r.pidfd.get(), POLLIN, [this, id](short) { collect_keeper(id); });
    if (r.cgroup) {
        // A kernfs file tells of a change with POLLPRI (and POLLERR); it is always readable.
        loop_.watch(r.cgroup->events(), POLLPRI, [this, id](short) { cgroup_changed(id); });
        for (const run_cgroup& scope : r.scopes)
            loop_.watch(scope.events(), POLLPRI, [this, id](short) { cgroup_changed(id); });
        if (r.pidfd.valid() && place_.session_uid)
            r.scan_timer = loop_.at(clock::now() + r.scan_every, [this, id] { scan_scopes(id); });
    }
    return id;
}

void run_set::on_new_scopes(run_id id, scopes_handler handler) {
    if (run* r = find(id)) r->on_scopes = std::move(handler);
}

std::vector<cgroup_note> run_set::scopes_of(run_id id) const {
    std::vector<cgroup_note> notes;
    if (const auto it = runs_.find(id); it != runs_.end())
        for (const run_cgroup& scope : it->second.scopes) notes.push_back({scope.id(), scope.path()});
    return notes;
}

bool run_set::all_empty(const run& entry) const {
    std::vector<bool> populated;
    if (entry.cgroup) populated.push_back(entry.cgroup->populated());
    for (const run_cgroup& scope : entry.scopes) populated.push_back(scope.populated());
    return run_over(true, populated);
}

void run_set::watch_scope(run_id id, run_cgroup scope) {
    run& entry = runs_.at(id);
    loop_.watch(scope.events(), POLLPRI, [this, id](short) { cgroup_changed(id); });
    entry.scopes.push_back(std::move(scope));
}

void run_set::scan_scopes(run_id id) {
    run* found = find(id);
    if (found == nullptr) return;
    run& entry = *found;
    entry.scan_timer = 0;
    // Once the keeper is gone, what it started has other parents: no
    // process can be told to be the run's any more.
    if (!entry.pidfd.valid() || !entry.cgroup || !place_.session_uid) return;
    std::vector<pid_t> family = descendants_of(entry.pid, list_processes());
    family.push_back(entry.pid);
    const auto of_run = [&family](pid_t pid) { return std::find(family.begin(), family.end(), pid) != family.end(); };
    bool added = false;
    for (const pid_t pid : family) {
        std::string text;
        if (!read_bytes("/proc/" + std::to_string(pid) + "/cgroup", 1 << 16, text)) continue;
        const std::optional<std::string> in = unified_cgroup_of(text);
        if (!in || !is_session_scope_of(*in, *place_.session_uid, place_.cgroups.own)) continue;
        const std::string path = place_.cgroups.mount + *in;
        bool known = false;
        for (const run_cgroup& scope : entry.scopes) known = known || scope.path() == path;
        if (known) continue;
        std::optional<run_cgroup> scope = run_cgroup::open_existing(path);
        if (!scope) continue;
        // A scope that holds any process not of the run is someone else's
        // too: the run's end must not be its end.
        const std::vector<pid_t> in_scope = scope->processes();
        if (in_scope.empty() || !std::all_of(in_scope.begin(), in_scope.end(), of_run)) continue;
        watch_scope(id, std::move(*scope));
        added = true;
    }
    entry.scan_every = std::min(entry.scan_every * 2, milliseconds(SCOPE_SCAN_EVERY));
    entry.scan_timer = loop_.at(clock::now() + entry.scan_every, [this, id] { scan_scopes(id); });
    if (added && entry.on_scopes) {
        const scopes_handler tell_scopes = entry.on_scopes;
        tell_scopes(id, scopes_of(id));
    }
}

bool run_set::keeper_alive(run_id id) const {
    const auto it = runs_.find(id);
    return it != runs_.end() && it->second.pidfd.valid();
}

std::string run_set::cgroup_of(run_id id) const {
    const auto it = runs_.find(id);
    return it == runs_.end() || !it->second.cgroup ? std::string() : it->second.cgroup->path();
}

pid_t run_set::keeper_pid(run_id id) const {
    const auto it = runs_.find(id);
    return it == runs_.end() ? 0 : it->second.pid;
}

std::optional<run_end_report> run_set::take_report(const std::string& end_name) {
    const std::optional<std::string> text = read_left(place_.end_dir_fd, end_name);
    if (!text) return std::nullopt;
    unlinkat(place_.end_dir_fd, end_name.c_str(), 0);
    return parse_end_report(*text);
}

void run_set::release(run_id id) {
    run* r = find(id);
    if (r == nullptr || !r->go.valid()) return;
    write_all(r->go.get(), "g");
    r->go.reset();
}

run_finish run_set::finish_gone(const std::string& end_name) {
    run_finish finish;
    finish.report = take_report(end_name);
    finish.noticed_at = std::time(nullptr);
    return finish;
}

void run_set::collect_keeper(run_id id) {
    run* found = find(id);
    if (found == nullptr || !found->pidfd.valid()) return;
    run& entry = *found;
    loop_.unwatch(entry.pidfd.get());
    entry.pidfd.reset();
    run_finish keeper_end;
    if (entry.child) {
        int status = 0;
        pid_t got;
        while ((got = waitpid(entry.pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (got == entry.pid) keeper_end.keeper_status = status;
    }
    keeper_end.report = take_report(entry.end_name);
    entry.keeper_end = keeper_end;
    loop_.cancel(entry.scan_timer);
    entry.scan_timer = 0;
    if (all_empty(entry)) finish_kept(id);
}

void run_set::cgroup_changed(run_id id) {
    run* found = find(id);
    if (found == nullptr) return;
    // A scope removed stays ready for poll() for good: it is let go.
    std::vector<run_cgroup>& scopes = found->scopes;
    for (auto scope = scopes.begin(); scope != scopes.end();) {
        if (!scope->gone()) {
            ++scope;
            continue;
        }
        loop_.unwatch(scope->events());
        scope = scopes.erase(scope);
    }
    // Each is read at each change, which clears it: poll() would report it
    // again and again. While the keeper lives, its own end comes first: the
    // keeper is in the run's cgroup.
    if (all_empty(*found) && found->keeper_end) finish_kept(id);
}

void run_set::finish_kept(run_id id) {
    const auto it = runs_.find(id);
    if (it == runs_.end()) return;
    run entry = std::move(it->second);
    runs_.erase(it);
    loop_.cancel(entry.limit_timer);
    loop_.cancel(entry.kill_timer);
    loop_.cancel(entry.scan_timer);
    for (const run_cgroup& scope : entry.scopes) loop_.unwatch(scope.events());
    run_finish finish = entry.keeper_end.value_or(run_finish{});
    if (entry.cgroup) {
        loop_.unwatch(entry.cgroup->events());
        entry.cgroup->remove();
        finish.seen_ending = true;
    }
    finish.noticed_at = std::time(nullptr);
    if (entry.on_end) entry.on_end(id, finish);
}

bool run_set::end(run_id id, bool interrupted) {
    run* r = find(id);
    if (r == nullptr) return false;
    if (!r->kept) {
        stop_child(id, interrupted);
        return true;
    }
    return terminate(id);
}

}  // namespace expdeployd

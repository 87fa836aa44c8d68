#include "deploy/background.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fd_io.hpp"
#include "base/proc_stat.hpp"
#include "base/report.hpp"
#include "deploy/spawn.hpp"
#include "runs/pidfd.hpp"

#ifndef EXPDEPLOYD_LIBEXEC_DIR
#define EXPDEPLOYD_LIBEXEC_DIR "/usr/libexec/expdeployd"
#endif

namespace expdeployd {

namespace {

// How long after its own SIGKILL a keeper that lives has to see its run end
// and leave its report, before cgroup.kill ends what is left, the keeper too.
constexpr std::chrono::seconds KEEPER_KILL_MARGIN{5};

// How often, at most, the daemon looks for the session scopes of a run
// whose keeper lives: runuser opens its session within moments of its
// start, and a playbook may start more than one.
constexpr std::chrono::seconds SCOPE_SCAN_EVERY{5};

}  // namespace

std::optional<int> run_finish::wait_status() const {
    if (report) return report->wait_status;
    // This is the raw wait status, not the exit code: exit code 3 comes back as 768. A keeper
    // killed by a signal tells nothing about its command, so that case gives no status.
    if (keeper_status && WIFEXITED(*keeper_status)) return *keeper_status;
    return std::nullopt;
}

std::time_t run_finish::ended_at() const {
    return report ? static_cast<std::time_t>(report->ended_ns / 1000000000) : noticed_at;
}

run_id background_runs::start(const command& cmd, const std::string& end_name,
                             std::optional<std::chrono::milliseconds> limit, std::chrono::seconds kill_after,
                             end_handler on_end, int& error, bool held) {
    keeper_request request;
    request.env = cmd.env;
    request.await_go = held;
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
        if (!cgroup)
            report(severity::error, "expdeployd: " + cmd.what + ": cannot make its cgroup " + place_.cgroup_base + "/" +
                                        name + ": " + std::strerror(cgroup_error) + "; only its keeper keeps the run");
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
    run entry{pid, owned_fd(open_pidfd(pid)), true, request.end_name, std::move(on_end)};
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
    const run_id id = watch(std::move(entry));
    if (limit) runs_.at(id).limit_timer = loop_.at(event_loop::clock::now() + *limit, [this, id] { end(id); });
    return id;
}

run_id background_runs::adopt(pid_t pid, std::uint64_t start_ticks, const std::string& end_name,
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
    run entry{pid, std::move(pidfd), false, end_name, std::move(on_end)};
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
    return watch(std::move(entry));
}

run_id background_runs::watch(run entry) {
    const run_id id = ++last_id_;
    const auto [it, added] = runs_.emplace(id, std::move(entry));
    if (it->second.pidfd.valid()) loop_.watch(it->second.pidfd.get(), POLLIN, [this, id](short) { collect(id); });
    if (it->second.cgroup) {
        // A kernfs file tells of a change with POLLPRI (and POLLERR); it is always readable.
        loop_.watch(it->second.cgroup->events(), POLLPRI, [this, id](short) { cgroup_changed(id); });
        for (const run_cgroup& scope : it->second.scopes)
            loop_.watch(scope.events(), POLLPRI, [this, id](short) { cgroup_changed(id); });
        if (it->second.pidfd.valid() && place_.session_uid)
            it->second.scan_timer =
                loop_.at(event_loop::clock::now() + it->second.scan_every, [this, id] { scan_scopes(id); });
    }
    return id;
}

void background_runs::on_new_scopes(run_id id, scopes_handler handler) {
    if (const auto it = runs_.find(id); it != runs_.end()) it->second.on_scopes = std::move(handler);
}

std::vector<cgroup_note> background_runs::scopes_of(run_id id) const {
    std::vector<cgroup_note> notes;
    if (const auto it = runs_.find(id); it != runs_.end())
        for (const run_cgroup& scope : it->second.scopes) notes.push_back({scope.id(), scope.path()});
    return notes;
}

bool background_runs::all_empty(const run& entry) const {
    std::vector<bool> populated;
    if (entry.cgroup) populated.push_back(entry.cgroup->populated());
    for (const run_cgroup& scope : entry.scopes) populated.push_back(scope.populated());
    return run_over(true, populated);
}

void background_runs::watch_scope(run_id id, run_cgroup scope) {
    run& entry = runs_.at(id);
    loop_.watch(scope.events(), POLLPRI, [this, id](short) { cgroup_changed(id); });
    entry.scopes.push_back(std::move(scope));
}

void background_runs::scan_scopes(run_id id) {
    const auto it = runs_.find(id);
    if (it == runs_.end()) return;
    run& entry = it->second;
    entry.scan_timer = 0;
    // Once the keeper is gone, what it started has other parents: no
    // process can be told to be the run's any more.
    if (!entry.pidfd.valid() || !entry.cgroup || !place_.session_uid) return;
    std::vector<pid_t> family = descendants_of(entry.pid, process_parents());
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
    entry.scan_every = std::min(entry.scan_every * 2, std::chrono::milliseconds(SCOPE_SCAN_EVERY));
    entry.scan_timer = loop_.at(event_loop::clock::now() + entry.scan_every, [this, id] { scan_scopes(id); });
    if (added && entry.on_scopes) {
        const scopes_handler tell = entry.on_scopes;
        tell(id, scopes_of(id));
    }
}

bool background_runs::keeper_alive(run_id id) const {
    const auto it = runs_.find(id);
    return it != runs_.end() && it->second.pidfd.valid();
}

std::string background_runs::cgroup_of(run_id id) const {
    const auto it = runs_.find(id);
    return it == runs_.end() || !it->second.cgroup ? std::string() : it->second.cgroup->path();
}

pid_t background_runs::keeper_pid(run_id id) const {
    const auto it = runs_.find(id);
    return it == runs_.end() ? 0 : it->second.pid;
}

namespace {

// What a keeper left in the end reports' folder under name: only a keeper,
// as root, can have put it there.
std::optional<std::string> read_left(int folder, const std::string& name) {
    if (folder < 0 || name.empty()) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and fstat on the open descriptor checks
    // the very file that is then read.
    const owned_fd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    std::string text;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        !read_fd(fd.get(), 4096, text))
        return std::nullopt;
    return text;
}

}  // namespace

std::optional<run_end_report> background_runs::take_report(const std::string& end_name) {
    const std::optional<std::string> text = read_left(place_.end_dir_fd, end_name);
    if (!text) return std::nullopt;
    // Removed before it is parsed, so a report is handed out once at most, even when its text
    // cannot be parsed.
    unlinkat(place_.end_dir_fd, end_name.c_str(), 0);
    return parse_end_report(*text);
}

void background_runs::release(run_id id) {
    const auto it = runs_.find(id);
    if (it == runs_.end() || !it->second.go.valid()) return;
    write_all(it->second.go.get(), "g");
    it->second.go.reset();
}

run_finish background_runs::finish_gone(const std::string& end_name) {
    run_finish finish;
    finish.report = take_report(end_name);
    finish.noticed_at = std::time(nullptr);
    return finish;
}

void background_runs::collect(run_id id) {
    const auto it = runs_.find(id);
    if (it == runs_.end() || !it->second.pidfd.valid()) return;
    run& entry = it->second;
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
    if (all_empty(entry)) finish(id);
}

void background_runs::cgroup_changed(run_id id) {
    const auto it = runs_.find(id);
    if (it == runs_.end()) return;
    // A scope removed stays ready for poll() for good: it is let go.
    std::vector<run_cgroup>& scopes = it->second.scopes;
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
    if (all_empty(it->second) && it->second.keeper_end) finish(id);
}

void background_runs::finish(run_id id) {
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

bool background_runs::end(run_id id) {
    const auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    run& entry = it->second;
    const bool asked = entry.pidfd.valid() && signal_pidfd(entry.pidfd.get(), SIGTERM) == 0;
    if (!entry.cgroup) return asked;
    // Without its keeper, the daemon does what the keeper would have done.
    if (!asked) {
        entry.cgroup->signal_all(SIGTERM);
        for (const run_cgroup& scope : entry.scopes) scope.signal_all(SIGTERM);
    }
    if (entry.kill_timer == 0)
        entry.kill_timer = loop_.at(event_loop::clock::now() + entry.kill_after + (asked ? KEEPER_KILL_MARGIN : std::chrono::seconds(0)),
                                    [this, id] { kill_rest(id); });
    return true;
}

void background_runs::kill_rest(run_id id) {
    const auto it = runs_.find(id);
    if (it == runs_.end()) return;
    it->second.kill_timer = 0;
    std::vector<const run_cgroup*> all{&*it->second.cgroup};
    for (const run_cgroup& scope : it->second.scopes) all.push_back(&scope);
    for (const run_cgroup* cgroup : all)
        if (cgroup->populated() && !cgroup->kill_all())
            report(severity::error, "expdeployd: cannot kill what is left of a run in " + cgroup->path() + ": " +
                                        std::strerror(errno));
}

std::string find_keeper(const std::string& given) {
    if (!given.empty()) return given;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        // Beside the daemon in a build tree; under PREFIX/libexec for one installed in PREFIX/sbin.
        const std::string self_path(self, static_cast<std::size_t>(length));
        // The slash is kept: /opt/x/sbin/daemon gives /opt/x/sbin/, so the second candidate lies
        // under /opt/x/sbin/../libexec/expdeployd/.
        const std::string folder = self_path.substr(0, self_path.rfind('/') + 1);
        for (const std::string& candidate : {folder + std::string(KEEPER_NAME),
                                             folder + "../libexec/expdeployd/" + std::string(KEEPER_NAME)})
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string(EXPDEPLOYD_LIBEXEC_DIR) + "/" + std::string(KEEPER_NAME);
}

}  // namespace expdeployd

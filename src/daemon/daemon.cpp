#include "daemon/scan.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/fd_io.hpp"
#include "base/folder.hpp"
#include "base/instance_lock.hpp"
#include "base/report.hpp"
#include "bed/run_info.hpp"
#include "daemon/cancel_request.hpp"
#include "daemon/node_service.hpp"
#include "daemon/pause.hpp"
#include "daemon/service_notices.hpp"
#include "daemon/stop.hpp"
#include "deploy/outcome.hpp"
#include "runs/descriptors.hpp"
#include "runs/keeper_path.hpp"
#include "supervise/cancel.hpp"

// The daemon's life around its scans: what it keeps, how the tools find and
// reach it, and the loop that scans until a stop.
namespace expdeployd {

daemon_state::daemon_state(const deploy_settings& settings)
    : runs(loop, keeper_place{find_keeper(settings.keeper_path), -1}),
      record(settings.state_dir, &loop),
      metrics{{EXPDEPLOYD_VERSION, std::time(nullptr)}, metrics_file(settings.metrics_file)},
      notify(runs, settings),
      running(loop, runs, record, notify, metrics.values, settings) {
    runs.on_fault([](const run_fault& fault) { report(severity::error, run_fault_text(fault)); });
    std::string error;
    const owned_fd state_folder = open_own_folder(settings.state_dir, 0755, error);
    if (state_folder.valid()) {
        // The end reports of background runs, where only root may write.
        if (mkdirat(state_folder.get(), "runs", 0700) == 0 || errno == EEXIST)
            end_reports_.reset(openat(state_folder.get(), "runs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!end_reports_.valid()) error = "cannot open " + with_slash(settings.state_dir) + "runs: " + std::strerror(errno);
    }
    if (end_reports_.valid()) {
        runs.set_place(keeper_place{runs.place().keeper_path, end_reports_.get()});
    } else {
        report(severity::error, "expdeployd: the state folder: " + error +
                                    "; a playbook's end is known only while this daemon runs");
    }
    std::string why;
    cgroup_place found;
    if (const std::optional<std::string> base = find_run_cgroup_base(why, found)) {
        remove_left_run_cgroups(*base);
        keeper_place place = runs.place();
        place.cgroup_base = *base;
        place.cgroups = found;
        // Every run that logs in (runuser -l) logs in as the deploy account.
        if (const passwd* account = getpwnam(settings.deploy_user.c_str())) place.session_uid = account->pw_uid;
        runs.set_place(std::move(place));
    } else {
        report(severity::warning, "expdeployd: runs get no cgroup of their own: " + why +
                                      "; each run is known and ended through its keeper alone");
    }
    running.resume();
    drains = record.drained_nodes().value_or(std::vector<node_drain>{});
}

void open_control(daemon_state& state, const deploy_settings& settings) {
    std::string error;
    state.control.run_folder = open_own_folder(settings.run_dir, 0755, error);
    if (!state.control.run_folder.valid()) {
        report(severity::error, "expdeployd: the run folder: " + error + "; the tools find no daemon there");
        return;
    }
    char here[4096];
    const std::string working_dir = getcwd(here, sizeof here) != nullptr ? here : ".";
    const std::string info = format_run_info({absolute_folder(settings.drop_dir, working_dir),
                                              absolute_folder(settings.log_dir, working_dir),
                                              absolute_folder(settings.state_dir, working_dir), getpid(),
                                              settings.exclusive_nodes, settings.settle_seconds, settings.nodes_file});
    std::string temporary(1, '.');
    temporary.append(RUN_INFO_NAME).append(".part");
    const owned_fd file(openat(state.control.run_folder.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid() || fchmod(file.get(), 0644) != 0 || !write_all(file.get(), info) ||
        renameat(state.control.run_folder.get(), temporary.c_str(), state.control.run_folder.get(), std::string(RUN_INFO_NAME).c_str()) != 0)
        report(severity::error, "expdeployd: cannot write " + settings.run_dir + std::string(RUN_INFO_NAME) + ": " +
                                    std::strerror(errno) + "; the tools find no daemon there");
    state.control.server.set_handler([&state, settings](const control_request& request, uid_t uid) {
        std::string answer = request.verb == "cancel" ? cancel_for(state, settings, request.target, uid)
                                                      : node_request_for(state, settings, request, uid);
        // What the request changed is in the tools' copy before its answer
        // goes: the requester's next expq, or expcancel waiting for the end,
        // reads the copy. Nothing is copied when it changed nothing.
        state.record.publish();
        return answer;
    });
    if (!state.control.server.listen(state.control.run_folder.get(), with_slash(settings.run_dir) + std::string(CONTROL_SOCKET_NAME),
                              std::string(CONTROL_SOCKET_NAME), error))
        report(severity::error, "expdeployd: " + error + "; expcancel and expnode cannot reach the daemon");
}

void run_scans(daemon_state& state, const deploy_settings& settings, const after_scan& then) {
    scan_pause pause(system_sleeps(state.loop));
    service_notices service(state.loop);
    while (!stop_requested()) {
        check_files(state, settings);
        if (then) then(state, settings);
        service.scanned(state.metrics.values);
        if (!stop_requested()) pause.wait(settings.scan_interval_seconds);
    }
    service.stopping();
    report(severity::warning, std::string("expdeployd: stopped on ") + stop_signal_name() + "; running playbooks go on");
    std::exit(0);
}

void set_up_daemon() {
    // Line-buffered even into a file, so every message is out before a child starts.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A push whose ssh exits without reading its input must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    install_stop_handlers();
}

void run_daemon(const deploy_settings& settings, const after_scan& then) {
    set_up_daemon();
    // Locked first: a second daemon must not take up the first one's playbooks.
    owned_fd drop_folder = lock_drop_dir(settings.drop_dir);
    // Before the record is opened or anything is written in the run folder:
    // a second daemon on them must not take up the first one's runs or its
    // control socket. Held until the process ends.
    const std::vector<owned_fd> own_folders = lock_own_folders(settings);
    daemon_state state(settings);
    state.drop.folder = std::move(drop_folder);
    open_control(state, settings);
    run_scans(state, settings, then);
}

}  // namespace expdeployd

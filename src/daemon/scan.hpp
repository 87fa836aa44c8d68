// The scan of the drop folder and the loop around it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.hpp"
#include "daemon/daemon_state.hpp"

namespace expdeployd {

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

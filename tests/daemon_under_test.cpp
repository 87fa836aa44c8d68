// A test-only build of the daemon, with the deployment's paths and the pause
// given on the command line and no settle time:
//   daemon_under_test SCANS SECONDS FILES_ROOT PLAYBOOK INVENTORY_FORMAT
// SCANS 0 runs run_daemon forever, as the shipped main does; otherwise it
// sets the process up the same way, runs that many scans with the pause
// between them and returns 0, so that a memory checker sees an ordinary end.
#include <cstdio>
#include <cstdlib>

#include "daemon/pause.hpp"
#include "daemon/scan.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SCANS SECONDS FILES_ROOT PLAYBOOK INVENTORY_FORMAT\n", argv[0]);
        return 2;
    }
    const int scans = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[2]);
    expdeployd::deploy_settings settings;
    settings.files_root = argv[3];
    settings.playbook_path = argv[4];
    settings.inventory_path_format = argv[5];
    settings.scan_interval_seconds = seconds;
    // Its record and its keepers' reports in the bed it runs in.
    settings.state_dir = "./state/";
    settings.run_dir = "./run/";
    settings.keeper_path = KEEPER_BIN;
    settings.nodes_file = "./nodes";
    // Descriptions are read as soon as they are dropped.
    settings.settle_seconds = 0;
    if (scans == 0) expdeployd::run_daemon(settings);
    expdeployd::set_up_daemon();
    expdeployd::daemon_state state(settings);
    expdeployd::scan_pause pause(expdeployd::system_sleeps(state.loop));
    for (int i = 0; i < scans; ++i) {
        if (i > 0) pause.wait(seconds);
        expdeployd::check_files(state, settings);
    }
    return 0;
}

// The scan of the drop folder and the loop around it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "deploy/exec.hpp"
#include "deploy/settings.hpp"
#include "watcher/pause.hpp"

namespace expdeployd {

// What the daemon keeps between scans besides the started names on disk.
// An entry is dropped as soon as its file is no longer listed.
struct scan_memory {
    struct not_renamed {
        ino_t inode;
        bool seen;
    };
    // What a file looked like when it was last reported.
    struct file_version {
        off_t size;
        timespec mtime;
        ino_t inode;
        bool seen;
    };
    struct listed {
        bool seen;
    };
    // Deployed descriptions whose rename failed: never deployed again.
    std::map<std::string, not_renamed, std::less<>> deployed;
    // Refused descriptions, as they were then: not read again until they change.
    std::map<std::string, file_version, std::less<>> refused;
    // Due descriptions held back by an inventory that cannot be written, reported.
    std::map<std::string, file_version, std::less<>> held;
    // Editors' files already reported.
    std::map<std::string, listed, std::less<>> editor_files;
    // Due descriptions waiting for a playbook of the same id to end, reported.
    std::map<std::string, file_version, std::less<>> waiting;
    // Every command started by a deployment; background playbooks are
    // collected at the start of each scan.
    runner commands;
};

// One scan of the drop folder: every due description that has settled is
// deployed and given its started name. Ends the process when the drop
// folder cannot be opened.
void check_files(scan_memory& memory, const deploy_settings& settings);

// Scans, pauses and scans again until a stop signal; then exits with status 0.
[[noreturn]] void run_scans(const deploy_settings& settings);

// Sets the process up for unattended running: standard output line-buffered,
// SIGPIPE ignored, SIGTERM, SIGINT and SIGHUP asking for a safe stop.
void set_up_daemon();

// Sets the process up for unattended running, takes the drop folder's lock,
// then runs the scans.
[[noreturn]] void run_daemon(const deploy_settings& settings);

}  // namespace expdeployd

#include "daemon/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/constants.hpp"
#include "base/instance_lock.hpp"
#include "base/report.hpp"
#include "bed/booking.hpp"
#include "daemon/scan_entry.hpp"
#include "daemon/stop.hpp"
#include "experiment/deployable.hpp"
#include "experiment/this_machine.hpp"
#include "supervise/cancel.hpp"

namespace expdeployd {

namespace {

[[noreturn]] void drop_folder_missing(std::string_view error, const deploy_settings& settings) {
    exit_drop_folder_missing(error, settings.drop_dir);
}

bool folder_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The drop folder is there but could not be opened or listed
// (no descriptor, no memory...): said once for each cause, and the next scan
// tries again.
void report_unlisted(daemon_state& state, const deploy_settings& settings, const std::string& cause) {
    if (state.drop.unlisted == cause) return;
    state.drop.unlisted = cause;
    report(severity::error, "expdeployd: " + settings.drop_dir + ": cannot list the drop folder now: " + cause +
                                "; the next scan tries again");
}

// What a path that could not be opened as the drop folder for error means:
// missing, the daemon stops; otherwise it is reported, and -1 answered.
int unopened(daemon_state& state, const deploy_settings& settings, int error) {
    if (folder_missing(error)) drop_folder_missing(std::strerror(error), settings);
    report_unlisted(state, settings, std::strerror(error));
    return -1;
}

// The folder a scan lists: the locked one, as long as the drop folder's path
// still names it; when the path names another folder, that one once it is
// locked in turn, or the daemon stops when another daemon has it. -1 when
// the folder is there but cannot be opened now.
int scanned_folder(daemon_state& state, const deploy_settings& settings, owned_fd& unlocked) {
    if (!state.drop.folder.valid()) {
        unlocked.reset(state.drop.listing_spare.open_with(
            [&] { return open(settings.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!unlocked.valid()) return unopened(state, settings, errno);
        return unlocked.get();
    }
    struct stat named {}, locked {};
    if (stat(settings.drop_dir.c_str(), &named) != 0) return unopened(state, settings, errno);
    if (fstat(state.drop.folder.get(), &locked) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino)
        return state.drop.folder.get();
    owned_fd replacement;
    std::string error;
    std::optional<pid_t> holder;
    switch (try_lock_folder(settings.drop_dir, replacement, error, holder)) {
        case lock_result::locked:
            report(severity::warning, "expdeployd: " + settings.drop_dir +
                                          " now names another folder; the daemon watches that one from now on");
            state.drop.folder = std::move(replacement);
            return state.drop.folder.get();
        case lock_result::held:
            report(severity::error, "expdeployd: " + settings.drop_dir +
                                        " now names a folder that another daemon watches" +
                                        (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                                        "; stopping");
            std::exit(1);
        case lock_result::failed:
            break;
    }
    // The path named a folder a moment ago: whether it still does tells a
    // folder gone from one that could not be opened or locked now.
    if (stat(settings.drop_dir.c_str(), &named) != 0 && folder_missing(errno)) drop_folder_missing(error, settings);
    report_unlisted(state, settings, error);
    return -1;
}

// The listing of the folder, on a descriptor of its own (unlocked's, when
// the folder was opened for this scan alone); nothing when none can be had
// now, reported.
DIR* open_listing(daemon_state& state, const deploy_settings& settings, int folder, owned_fd& unlocked) {
    // The listing reads an open file of its own, never a copy of the folder's
    // descriptor: a request served during a deployment may list the folder
    // too, and a copy would share the listing's place with it. An open that
    // fails never means that the folder has gone.
    owned_fd copy(unlocked.valid() ? unlocked.release() : state.drop.listing_spare.open_with([folder] {
        return openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }));
    DIR* listing = copy.valid() ? fdopendir(copy.get()) : nullptr;
    if (listing == nullptr) {
        report_unlisted(state, settings, std::strerror(errno));
        return nullptr;
    }
    copy.release();
    if (!state.drop.unlisted.empty()) {
        state.drop.unlisted.clear();
        report(severity::info, "expdeployd: " + settings.drop_dir + ": listed again");
    }
    return listing;
}

}  // namespace

// The metrics as this scan leaves them, written for the site's monitoring.
void note_scan(daemon_state& state, const timespec& began) {
    timespec ended{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    clock_gettime(CLOCK_REALTIME, &wall);
    daemon_metrics& metrics = state.metrics.values;
    metrics.last_scan_time = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
    metrics.last_scan_seconds = static_cast<double>(ended.tv_sec - began.tv_sec) +
                                static_cast<double>(ended.tv_nsec - began.tv_nsec) / 1e9;
    metrics.queue = state.scan.queue;
    metrics.running = state.running.count();
    metrics.held = state.scan.queue.held;
    state.metrics.file.write(metrics);
}

void check_files(daemon_state& state, const deploy_settings& settings) {
    timespec began{};
    clock_gettime(CLOCK_MONOTONIC, &began);
    state.scan.queue = {};
    state.scan.withdrawn.clear();
    // Ends that came since the last wait are collected before the rules look at them.
    state.loop.run_once(event_loop::clock::now());
    state.record.retry();
    state.running.rearm();
    state.drop.listing_spare.set_aside();
    if (refresh_nodes(state.nodes, settings.nodes_file)) state.memory.forget_unlisted();
    owned_fd unlocked;
    const int folder = scanned_folder(state, settings, unlocked);
    DIR* const listing = folder >= 0 ? open_listing(state, settings, folder, unlocked) : nullptr;
    if (listing == nullptr) return;
    rewinddir(listing);
    std::string path;
    // Read afresh each scan: what this machine is called may change.
    const controller_names own = read_controller_names();
    state.scan.deployed.clear();
    bool listed_to_the_end = false;
    for (;;) {
        // A read error ends the listing as its end does; the next scan starts afresh.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            listed_to_the_end = errno == 0;
            break;
        }
        if (entry->d_type != DT_REG) continue;
        if (std::strstr(entry->d_name, STARTED_SUFFIX.data()) != nullptr) continue;
        // No new description once a stop has been asked for.
        if (stop_requested()) break;
        scan_entry(state, settings, own, dirfd(listing), *entry, path);
    }
    closedir(listing);
    state.drop.listing_spare.set_aside();
    // The tools see what this scan did before the pause.
    state.record.publish();
    note_scan(state, began);
    // What a listing cut short did not show may still be there.
    if (!listed_to_the_end) return;
    state.memory.forget_unseen();
}

}  // namespace expdeployd

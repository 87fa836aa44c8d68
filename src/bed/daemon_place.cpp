/*
 * Settles which folders a tool works with and finds the process that watches one of them.
 * find_daemon_place fills in the built-in values, lays what the run folder tells over them, and
 * lays the given arguments over both, so the order of its steps is the order of precedence.
 */
#include "bed/daemon_place.hpp"

#include <fcntl.h>

#include "base/constants.hpp"
#include "base/instance_lock.hpp"
#include "base/owned_fd.hpp"
#include "base/settings.hpp"
#include "bed/run_info.hpp"

namespace expdeployd {

daemon_place find_daemon_place(const std::optional<std::string>& drop_dir, const std::optional<std::string>& log_dir,
                               const std::optional<std::string>& state_dir, const std::string& run_dir) {
    daemon_place place{std::string(DROP_DIR), std::string(LOG_DIR), std::string(STATE_DIR), with_slash(run_dir)};
    const std::optional<run_info> info = read_run_info(run_dir);
    if (info) {
        place.drop_dir = info->drop_dir;
        place.log_dir = info->log_dir;
        place.state_dir = info->state_dir;
        place.from_run_info = true;
        place.settle_seconds = info->settle_seconds;
        place.nodes_file = info->nodes_file;
    }
    if (drop_dir) place.drop_dir = with_slash(*drop_dir);
    // The settle time belongs to the drop folder. Naming the folder the daemon already uses keeps
    // its settle time, and naming another goes back to the built-in one; the comparison needs the
    // path after with_slash.
    if (drop_dir && (!info || place.drop_dir != info->drop_dir)) place.settle_seconds = SETTLE_SECONDS;
    if (log_dir) place.log_dir = with_slash(*log_dir);
    if (state_dir) place.state_dir = with_slash(*state_dir);
    return place;
}

std::optional<pid_t> watching_daemon(const std::string& drop_dir) {
    const owned_fd folder(open(drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;
    return folder_watcher(folder.get());
}

std::string no_daemon_text(const std::string& drop_dir) { return "no daemon watches " + drop_dir; }

}  // namespace expdeployd

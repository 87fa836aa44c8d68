/*
 * Ties the watcher of the drop folder to the run folder's information by comparing pids, so that
 * what another daemon left there is not taken for the watcher's.
 */
#include "bed/daemon_reach.hpp"

namespace expdeployd {

daemon_reach reach_daemon(const daemon_place& place) {
    daemon_reach reach{watching_daemon(place.drop_dir), std::nullopt};
    if (!reach.watcher) return reach;
    std::optional<run_info> info = read_run_info(place.run_dir);
    if (info && info->pid == *reach.watcher) reach.told = std::move(info);
    return reach;
}

std::string control_socket_path(const daemon_place& place) { return place.run_dir + std::string(CONTROL_SOCKET_NAME); }

}  // namespace expdeployd

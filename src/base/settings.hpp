#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/constants.hpp"

namespace expdeployd {

// Every setting of the daemon, in one value. Each defaults to its built-in
// constant; tests point the paths into a scratch directory.
struct deploy_settings {
    std::string drop_dir{DROP_DIR};
    std::string log_dir{LOG_DIR};
    std::uint64_t log_limit = LOG_LIMIT_BYTES;
    std::string state_dir{STATE_DIR};
    std::string run_dir{RUN_DIR};
    std::string keeper_path{};  // empty: found beside the daemon or where it is installed
    std::string files_root{FILES_ROOT};
    std::string playbook_path{PLAYBOOK_PATH};
    std::string inventory_path_format{INVENTORY_PATH_FORMAT};
    std::string deploy_user{DEPLOY_USER};
    std::string node_user{NODE_USER};
    int scan_interval_seconds = SCAN_INTERVAL_SECONDS;
    int settle_seconds = SETTLE_SECONDS;
    int push_fanout = PUSH_FANOUT;
    std::chrono::milliseconds push_timeout{PUSH_TIMEOUT};
    std::chrono::milliseconds compile_timeout{COMPILE_TIMEOUT};
    // A playbook still running this long after its booked end is ended; none: never.
    std::optional<std::chrono::seconds> end_grace{END_GRACE};
    // The folder of the callback plugin the playbook reports its hosts
    // through; empty: the playbook runs without it.
    std::string callback_plugins_dir{CALLBACK_PLUGINS_DIR};
    std::string stop_playbook_path{};  // run after a playbook was ended early; empty: none
    // A due experiment waits while another experiment runs on one of its hosts.
    bool exclusive_nodes = false;
    // Who may drain and resume nodes besides root: the members of this group.
    std::string operators_group{OPERATORS_GROUP};
    // A node whose last this many pushes failed is drained; 0: never.
    int drain_after = 0;
    // The site's node list: a due experiment on a host it does not name is refused; no file, no list.
    std::string nodes_file{NODES_FILE};
    std::string metrics_file{};        // written after each scan for the node exporter; empty: none
    std::string status_page{};         // the bed's status page, written when anything changed; empty: none
    std::string notify_command{};      // run on each event of an experiment; empty: none

    bool operator==(const deploy_settings&) const = default;
};

// dir with one '/' at its end, the form in which every folder setting is kept.
inline std::string with_slash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// dir as an absolute folder with one '/' at its end: as it is when it begins
// with '/', under working_dir otherwise, less the "./" it begins with.
inline std::string absolute_folder(std::string dir, const std::string& working_dir) {
    if (!dir.empty() && dir.front() == '/') return with_slash(dir);
    while (dir.starts_with("./")) dir.erase(0, dir.find_first_not_of('/', 1));
    return with_slash(with_slash(working_dir) + dir);
}

// The files root, the experiment's directory and "/out.bin".
inline std::string program_path(const deploy_settings& settings, std::string_view dir) {
    std::string path = settings.files_root;
    path += dir;
    path += "/out.bin";
    return path;
}

}  // namespace expdeployd

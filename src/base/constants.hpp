// Built-in settings of the daemon. It reads no configuration file, option or
// environment variable of its own: these values are the whole configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace expdeployd {

inline constexpr std::string_view DROP_DIR = "./toflash/";
inline constexpr std::string_view STARTED_SUFFIX = ".started";
// One log per experiment, exp_<id>.log, holds what its programs write.
inline constexpr std::string_view LOG_DIR = "./logs/";
// A log stops growing here; its programs' further output is dropped.
inline constexpr std::uint64_t LOG_LIMIT_BYTES = 64 * 1024 * 1024;
// The daemon's record of what it did, STATE_DIR/expdeployd.db, and its
// background runs' end reports.
inline constexpr std::string_view STATE_DIR = "/var/lib/expdeployd/";
// Where the daemon says, for the tools, where its folders are, and listens
// for their requests.
inline constexpr std::string_view RUN_DIR = "/run/expdeployd/";
// The site's list of its nodes; absent, no host is checked against one.
inline constexpr std::string_view NODES_FILE = "/etc/expdeployd/nodes";
// A node list larger than this is not read.
inline constexpr std::size_t MAX_NODE_LIST_BYTES = 4 * 1024 * 1024;
inline constexpr int SCAN_INTERVAL_SECONDS = 10;
// A description is read only once it has gone this long without a change,
// so that one still being written is not taken half-way.
inline constexpr int SETTLE_SECONDS = 5;

inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;
inline constexpr int MAX_NODES = 128;
inline constexpr int MAX_CONFIG_LINES = 8;
// More than this is no description: the rest is not read.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 4 * 1024 * 1024;

inline constexpr std::string_view FILES_ROOT = "/home/lorvan/vantle/files/";
inline constexpr std::string_view PLAYBOOK_PATH = "/home/lorvan/vantle/ansible.yml";
// Where the package puts the playbooks' callback plugin that reports each host.
inline constexpr std::string_view CALLBACK_PLUGINS_DIR = "/usr/share/expdeployd/ansible/callback";
inline constexpr std::string_view DEPLOY_USER = "lorvan";
inline constexpr std::string_view NODE_USER = "pi";
inline constexpr std::string_view INVENTORY_PATH_FORMAT = "/etc/ansible/exp_%d.hosts";

// Pushes of one experiment that run at the same time (1: one after another).
inline constexpr int PUSH_FANOUT = 32;
// Time limits of the foreground commands, counted from their start; a command
// still running at its limit is sent SIGTERM, and SIGKILL if it is still
// there KILL_AFTER_STOP later.
inline constexpr std::chrono::seconds PUSH_TIMEOUT{60};
inline constexpr std::chrono::minutes COMPILE_TIMEOUT{15};
inline constexpr std::chrono::seconds KILL_AFTER_STOP{5};
// How long a playbook may run past its booked end (start plus duration)
// before the daemon ends it.
inline constexpr std::chrono::seconds END_GRACE{60};
// A playbook asked to end gets this long after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds PLAYBOOK_KILL_AFTER{10};

// The notify command hears "ending" this long before an experiment's booked
// end, when the experiment is booked for longer than ENDING_NOTICE_LONGER_THAN.
inline constexpr std::chrono::minutes ENDING_NOTICE_BEFORE{10};
inline constexpr std::chrono::minutes ENDING_NOTICE_LONGER_THAN{20};
// The whole rest of the notify command's environment, besides what it is told.
inline constexpr std::string_view NOTIFY_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::string_view NOTIFY_LANG = "C.UTF-8";

// The control socket (expcancel's requests): connections open at once, in
// all and for one user (the uid the kernel gives), beyond which a connection
// is answered with one error line and closed. In all, never more than a
// quarter of the descriptors the daemon may open: requests cannot take those
// that deployments need.
inline constexpr std::size_t CONTROL_CONNECTIONS = 64;
inline constexpr std::size_t CONTROL_CONNECTIONS_PER_USER = 8;
// A client has this long to read its whole answer.
inline constexpr std::chrono::seconds CONTROL_ANSWER_TIME{30};
// With no descriptor to accept a connection with, the control socket is left
// unwatched this long, so that its waiting connections do not wake the loop
// again and again.
inline constexpr std::chrono::milliseconds CONTROL_ACCEPT_PAUSE{250};

// The group whose members, with root, may take nodes out of service and back.
inline constexpr std::string_view OPERATORS_GROUP = "expdeployd-ops";

// Longest entry name that can still be given its started name (NAME_MAX is 255).
inline constexpr std::size_t MAX_DESCRIPTION_NAME = 255 - STARTED_SUFFIX.size();

}  // namespace expdeployd

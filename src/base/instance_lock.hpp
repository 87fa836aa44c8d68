// One daemon per drop folder, and one per state folder and run folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_fd.hpp"
#include "base/settings.hpp"

namespace expdeployd {

// The pid that holds a flock on the file dev_major:dev_minor:inode, read
// from the text of /proc/locks; nothing when no such lock is listed.
std::optional<pid_t> flock_holder(std::string_view proc_locks, unsigned dev_major, unsigned dev_minor,
                                  ino_t inode);

// The pid of the daemon that watches the folder open as fd, from /proc/locks;
// nothing when no process holds its lock.
std::optional<pid_t> folder_watcher(int fd);

// The user a process runs as (the owner of its /proc entry); nothing once it is gone.
std::optional<uid_t> process_uid(pid_t pid);

// Outcome of try_lock_folder.
enum class lock_result { locked, held, failed };

// Opens the folder at path and takes an exclusive flock on it, kept as long
// as the descriptor lives. held: another process has it (holder then names it
// when /proc/locks tells); failed: error names the problem.
lock_result try_lock_folder(const std::string& path, owned_fd& folder, std::string& error,
                            std::optional<pid_t>& holder);

// The second line of the error for a drop folder that cannot be opened: the
// folder that was tried, absolute (drop_dir under working_dir unless it
// begins with '/').
std::string drop_folder_tried(const std::string& drop_dir, const std::string& working_dir);

// Ends the process with status 1 for a drop folder that cannot be opened,
// after two lines on standard error: "Dossier toflash non trouvable: " and
// error, then the folder that was tried.
[[noreturn]] void exit_drop_folder_missing(std::string_view error, const std::string& drop_dir);

// Takes an exclusive flock on the drop folder, kept for as long as the
// answered descriptor lives. Ends the process with status 1, after its error
// on standard error, when the folder cannot be opened or another daemon
// holds the lock. A lock held by a process that is not root's is no
// daemon's: the folder is then watched without it, and that is reported.
owned_fd lock_drop_dir(const std::string& drop_dir);

// The file in the state folder and in the run folder whose flock makes the
// folder one daemon's; it holds that daemon's pid, for the next one's message.
inline constexpr std::string_view OWNER_LOCK_NAME = "expdeployd.lock";

// Takes an exclusive flock on OWNER_LOCK_NAME inside the folder open as
// folder_fd (creating the file), kept as long as lock lives, and writes this
// process's pid into it. held: another process has it, holder then names it
// when /proc/locks or the file tells; failed: error names the problem.
lock_result try_lock_owner_file(int folder_fd, owned_fd& lock, std::string& error, std::optional<pid_t>& holder);

// A folder of this daemon's that another daemon holds.
struct held_folder {
    std::string what;     // "state folder"
    std::string path;     // as given
    std::string setting;  // "--state-dir"
    std::optional<pid_t> holder;
};

// The one line for a daemon that finds folders of its own held by others:
// "expdeployd: another daemon (pid 4711) uses the state folder /x/ and the run
// folder /y/: give this one its own --state-dir and --run-dir; not started".
std::string held_folders_text(const std::vector<held_folder>& held);

// Takes the locks that make the state folder and the run folder this
// daemon's (each made when missing), kept for as long as the answered
// descriptors live. Ends the process with status 1, after one line on
// standard error, when another daemon holds either or a lock cannot be
// taken. A folder that cannot be opened is left to the step that uses it,
// which says why.
std::vector<owned_fd> lock_own_folders(const deploy_settings& settings);

}  // namespace expdeployd

// One daemon per drop folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/owned_fd.hpp"

namespace expdeployd {

// The pid that holds a flock on the file dev_major:dev_minor:inode, read
// from the text of /proc/locks; nothing when no such lock is listed.
std::optional<pid_t> flock_holder(std::string_view proc_locks, unsigned dev_major, unsigned dev_minor,
                                  ino_t inode);

// The pid of the daemon that watches the folder open as fd, from /proc/locks;
// nothing when no process holds its lock.
std::optional<pid_t> folder_watcher(int fd);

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
// on standard error, when the folder cannot be opened or another process
// holds the lock.
owned_fd lock_drop_dir(const std::string& drop_dir);

}  // namespace expdeployd

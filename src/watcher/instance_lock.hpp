// One daemon per drop folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace expdeployd {

// The pid that holds a flock on the file dev_major:dev_minor:inode, read
// from the text of /proc/locks; nothing when no such lock is listed.
std::optional<pid_t> flock_holder(std::string_view proc_locks, unsigned dev_major, unsigned dev_minor,
                                  ino_t inode);

// Takes an exclusive flock on the drop folder, kept until the process ends.
// Ends the process with status 1, after one line on standard error, when the
// folder cannot be opened or another process holds the lock.
void lock_drop_dir(const std::string& drop_dir);

}  // namespace expdeployd

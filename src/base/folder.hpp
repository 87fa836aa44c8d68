// The folders the daemon creates files in as root (logs, its record,
// inventories), which nobody else may be able to redirect.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/owned_fd.hpp"

namespace expdeployd {

// Why a folder with these owner and mode bits is not one the daemon, running
// as uid, may write in: it belongs to someone else, or others can write it.
// Nothing when it may.
std::optional<std::string> untrusted_folder_fault(const struct stat& folder, uid_t uid);

// Opens the folder at path for creating files under it with openat: created
// with create_mode, when one is given, if it is missing (its parent must exist), never through a
// symbolic link as its last component, and taken only when it belongs to the
// daemon's user and nobody else can write it. An invalid descriptor, with
// error naming the path and the fault, otherwise; errno then holds the
// system's error, or 0 when the folder is there but refused.
owned_fd open_own_folder(const std::string& path, std::optional<mode_t> create_mode, std::string& error);

}  // namespace expdeployd

// Local accounts by their uids, as the kernel names the owners of files and
// the senders of requests.
#pragma once

#include <sys/types.h>

#include <string>

namespace expdeployd {

// The user name of the account uid, or empty when it has none.
std::string account_name(uid_t uid);

// The user name, or "uid N" when the account has none: for messages.
std::string user_text(uid_t uid);

// The group's name, or "gid N" when it has none: for messages.
std::string group_text(gid_t gid);

// Whether the account uid belongs to the group called group_name, as the
// system's group database says: its primary group or a member list naming
// it. False when either is unknown.
bool in_group(uid_t uid, const std::string& group_name);

}  // namespace expdeployd

/*
 * Answers questions about users and groups through the reentrant lookups of the system's
 * databases, each call with buffers of its own. A failed lookup and a missing entry are treated
 * alike: the message texts fall back to the number, and membership is denied.
 */
#include "base/accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <string_view>
#include <vector>

namespace expdeployd {

std::string account_name(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with found still null means there is no such account, so both are tested.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

std::string user_text(uid_t uid) {
    std::string name = account_name(uid);
    return name.empty() ? "uid " + std::to_string(uid) : name;
}

std::string group_text(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return "gid " + std::to_string(gid);
    return found->gr_name;
}

bool in_group(uid_t uid, const std::string& group_name) {
    std::vector<char> buffer(16384);
    passwd account{};
    passwd* user = nullptr;
    if (getpwuid_r(uid, &account, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) return false;
    // A second buffer, because user still points into the first.
    std::vector<char> group_buffer(65536);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(group_name.c_str(), &entry, group_buffer.data(), group_buffer.size(), &found) != 0 || found == nullptr)
        return false;
    // Tested apart from the member list, which often leaves out users whose primary group this is.
    if (found->gr_gid == user->pw_gid) return true;
    for (char** member = found->gr_mem; *member != nullptr; ++member)
        if (std::string_view(*member) == user->pw_name) return true;
    return false;
}

}  // namespace expdeployd

/*
 * Turns numeric ids into names through the reentrant account and group lookups, falling back to
 * the number in message texts.
 */
#include "base/accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace expdeployd {

std::string account_name(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry returns 0 with found left null, so both conditions are needed.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    // pw_name points into buffer; returning a std::string copies it before the buffer is freed.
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

}  // namespace expdeployd

/*
 * Converts between user ids and names, keeping each name found for the life of the process but
 * asking the system's user database afresh for each id.
 */
#include "bed/owners.hpp"

#include <pwd.h>

#include <unordered_map>

#include "base/accounts.hpp"
#include "base/whole_number.hpp"

namespace expdeployd {

std::string user_name(uid_t uid) {
    static std::unordered_map<uid_t, std::string> known;
    const auto found = known.find(uid);
    if (found != known.end()) return found->second;
    std::string name = account_name(uid);
    return known.emplace(uid, name.empty() ? std::to_string(uid) : std::move(name)).first->second;
}

// The database is asked first, so a user whose name is all digits wins over the uid of that
// number.
std::optional<uid_t> user_id(const std::string& name) {
    if (const passwd* entry = getpwnam(name.c_str())) return entry->pw_uid;
    return whole_number<uid_t>(name);
}

}  // namespace expdeployd

/*
 * Turns user ids into names and back, falling back on the decimal id in both directions when no
 * account matches.
 */
#include "expq/owners.hpp"

#include <pwd.h>

#include <charconv>
#include <unordered_map>

#include "base/accounts.hpp"

namespace expdeployd {

std::string user_name(uid_t uid) {
    static std::unordered_map<uid_t, std::string> known;
    const auto found = known.find(uid);
    if (found != known.end()) return found->second;
    std::string name = account_name(uid);
    // An id without an account is cached as its digits, so it is not looked up again.
    return known.emplace(uid, name.empty() ? std::to_string(uid) : std::move(name)).first->second;
}

std::optional<uid_t> user_id(const std::string& name) {
    if (const passwd* entry = getpwnam(name.c_str())) return entry->pw_uid;
    uid_t uid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), uid);
    // The whole text has to be a number: "12x" stops at the x and gives nothing.
    if (name.empty() || error != std::errc{} || end != name.data() + name.size()) return std::nullopt;
    return uid;
}

}  // namespace expdeployd

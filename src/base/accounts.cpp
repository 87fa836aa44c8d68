#include "base/accounts.hpp"

#include <pwd.h>

#include <vector>

namespace expdeployd {

std::string account_name(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

std::string user_text(uid_t uid) {
    std::string name = account_name(uid);
    return name.empty() ? "uid " + std::to_string(uid) : name;
}

}  // namespace expdeployd

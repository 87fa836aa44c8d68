// Users as expq names them and as its filters take them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace expdeployd {

// The name of the user uid, or the uid in digits when it has none, as the
// listing names owners; each uid is looked up once. (The daemon's own words,
// "cancelled by", "withdrawn by", name users as user_text does.)
std::string user_name(uid_t uid);

// The uid of the user called name, or of the uid written in digits;
// nothing when there is no such user.
std::optional<uid_t> user_id(const std::string& name);

}  // namespace expdeployd

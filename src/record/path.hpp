// Where the record lies in the daemon's state folder.
#pragma once

#include <string>
#include <string_view>

namespace expdeployd {

inline constexpr std::string_view RECORD_FILE_NAME = "expdeployd.db";

// The record's path in state_dir, with or without its final slash.
inline std::string record_path(std::string_view state_dir) {
    std::string path(state_dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += RECORD_FILE_NAME;
    return path;
}

}  // namespace expdeployd

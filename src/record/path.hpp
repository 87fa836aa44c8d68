// Where the record lies in the daemon's state folder.
#pragma once

#include <string>
#include <string_view>

namespace expdeployd {

inline constexpr std::string_view RECORD_FILE_NAME = "expdeployd.db";
// The world-readable copy the tools read when the record itself is closed to them.
inline constexpr std::string_view PUBLISHED_RECORD_FILE_NAME = "expdeployd-published.db";
// Changes the daemon could not write yet, in order; only root reads it.
inline constexpr std::string_view PENDING_FILE_NAME = "expdeployd.pending";

// The path of file name in state_dir, with or without its final slash.
inline std::string state_file_path(std::string_view state_dir, std::string_view name) {
    std::string path(state_dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// The record's path in state_dir.
inline std::string record_path(std::string_view state_dir) { return state_file_path(state_dir, RECORD_FILE_NAME); }

// The published copy beside the record at record: the same folder.
inline std::string published_path_beside(std::string_view record) {
    const std::size_t slash = record.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view("./") : record.substr(0, slash + 1);
    return state_file_path(folder, PUBLISHED_RECORD_FILE_NAME);
}

}  // namespace expdeployd

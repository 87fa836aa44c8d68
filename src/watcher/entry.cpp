#include "watcher/entry.hpp"

namespace expdeployd {

bool is_editor_file(std::string_view name) {
    if (name.ends_with('~')) return true;
    if (name.size() >= 2 && name.starts_with('#') && name.ends_with('#')) return true;
    return name.starts_with('.') &&
           (name.ends_with(".swp") || name.ends_with(".swo") || name.ends_with(".swx"));
}

bool has_settled(const timespec& mtime, const timespec& now, int settle_seconds) {
    // Compared as (seconds, nanoseconds) pairs: a file's time can be anything,
    // and a sum or difference of it could overflow.
    const std::time_t limit = now.tv_sec - settle_seconds;
    return mtime.tv_sec < limit || (mtime.tv_sec == limit && mtime.tv_nsec <= now.tv_nsec);
}

}  // namespace expdeployd

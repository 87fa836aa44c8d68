/*
 * Sorts a folder entry into one entry_class by a chain of tests in which the first match wins.
 * classify_name goes by the name alone; classify_entry tests the file type before it, and the
 * settle time and size after it. Nothing here opens a file or reads a clock: status and times come
 * from the caller.
 */
#include "experiment/entry.hpp"

#include <algorithm>

#include "base/constants.hpp"

namespace expdeployd {

namespace {

bool only_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// NAME.save, or NAME.save.N when that one was taken.
bool is_emergency_save(std::string_view name) {
    constexpr std::string_view save = ".save";
    // Drops a number first: "a.save.2" becomes "a.save", while "a.save" stays whole because "save"
    // is not digits.
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && only_digits(name.substr(dot + 1)))
        name = name.substr(0, dot);
    // A file called just ".save" has no NAME and does not count.
    return name.size() > save.size() && name.ends_with(save);
}

}  // namespace

bool is_editor_file(std::string_view name) {
    if (name.ends_with('~')) return true;
    // A lone "#" both starts and ends with '#'; the length test keeps it out.
    if (name.size() >= 2 && name.starts_with('#') && name.ends_with('#')) return true;
    if (name == "4913") return true;
    if (is_emergency_save(name)) return true;
    return name.starts_with('.') && (name.ends_with(".swp") || name.ends_with(".swo") || name.ends_with(".swx") ||
                                     name.ends_with(".kate-swp"));
}

bool has_settled(const timespec& time, const timespec& now, int settle_seconds) {
    // Compared as (seconds, nanoseconds) pairs: a file's time can be anything,
    // and a sum or difference of it could overflow.
    const std::time_t limit = now.tv_sec - settle_seconds;
    // With now at 100 s 500 ns and 10 to settle, limit is 90: 90 s 500 ns has settled, 90 s 501 ns
    // has not.
    return time.tv_sec < limit || (time.tv_sec == limit && time.tv_nsec <= now.tv_nsec);
}

entry_class classify_name(std::string_view name) {
    // Comes before the editor test, so "a.started~" is passed_over, not editor_file.
    if (name.find(STARTED_SUFFIX) != std::string_view::npos)
        return name.ends_with(STARTED_SUFFIX) ? entry_class::started : entry_class::passed_over;
    if (is_editor_file(name)) return entry_class::editor_file;
    if (name.size() > MAX_DESCRIPTION_NAME) return entry_class::name_too_long;
    return entry_class::description;
}

entry_class classify_entry(std::string_view name, const struct stat& st, const settle_inputs& settle) {
    if (!S_ISREG(st.st_mode)) return entry_class::not_regular;
    const entry_class by_name = classify_name(name);
    // An overlong name goes on to the settle test, so it is reported only once the file has
    // settled.
    if (by_name != entry_class::name_too_long && by_name != entry_class::description) return by_name;
    // A file still being written is neither read nor refused yet.
    const bool settled =
        has_settled(st.st_mtim, settle.wall_now, settle.settle_seconds) ||
        (settle.unchanged_since && has_settled(*settle.unchanged_since, settle.monotonic_now, settle.settle_seconds));
    if (!settled) return entry_class::settling;
    if (by_name == entry_class::name_too_long) return by_name;
    if (st.st_size > static_cast<off_t>(MAX_DESCRIPTION_BYTES)) return entry_class::too_large;
    return entry_class::description;
}

}  // namespace expdeployd

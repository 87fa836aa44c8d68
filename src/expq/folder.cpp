#include "expq/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd_io.hpp"
#include "config/constants.hpp"
#include "deploy/exp_log.hpp"
#include "watcher/entry.hpp"

namespace expdeployd {

namespace {

// The daemon starts each playbook as the leader of a session of its own: a
// pid taken over by some other process since is rarely one, so this tells a
// playbook still running from a reused pid far better than the pid alone.
bool alive(pid_t pid) {
    std::string stat;
    if (!read_bytes("/proc/" + std::to_string(pid) + "/stat", 4096, stat)) return false;
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return false;
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
        return false;
    return state != 'Z' && session == pid;
}

}  // namespace

bool read_queue(const deploy_settings& settings, std::time_t now, std::vector<queue_entry>& entries) {
    DIR* listing = opendir(settings.drop_dir.c_str());
    if (listing == nullptr) return false;
    while (const dirent* found = readdir(listing)) {
        const std::string name = found->d_name;
        const std::string path = settings.drop_dir + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || is_editor_file(name)) continue;
        // The daemon passes over every name that holds the started mark.
        const std::size_t mark = name.find(STARTED_SUFFIX);
        if (mark != std::string::npos && mark + STARTED_SUFFIX.size() != name.size()) continue;
        std::string bytes;
        if (!read_bytes(path, MAX_DESCRIPTION_BYTES + 1, bytes)) {
            queue_entry unreadable;
            unreadable.entry = name;
            unreadable.reasons.push_back(std::string("cannot be read: ") + std::strerror(errno));
            entries.push_back(std::move(unreadable));
            continue;
        }
        std::optional<std::string> log_text;
        if (name.ends_with(STARTED_SUFFIX))
            if (const auto id = entry_id(bytes)) {
                std::string text;
                if (read_bytes(log_path(settings, *id), std::string::npos, text)) log_text = std::move(text);
            }
        entries.push_back(make_entry(name, bytes, now, log_text, alive));
    }
    closedir(listing);
    return true;
}

}  // namespace expdeployd

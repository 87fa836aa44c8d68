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
#include "base/owned_fd.hpp"
#include "config/constants.hpp"
#include "deploy/exp_log.hpp"
#include "deploy/refusal.hpp"
#include "deploy/this_machine.hpp"
#include "experiment/reader.hpp"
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

queue_entry refused_entry(std::string name, std::string reason) {
    queue_entry item;
    item.entry = std::move(name);
    item.reasons.push_back(std::move(reason));
    return item;
}

// The log of a started entry whose description gives an id, if there is one.
std::optional<std::string> log_of(const deploy_settings& settings, const std::string& name, std::string_view bytes) {
    if (!name.ends_with(STARTED_SUFFIX)) return std::nullopt;
    const auto id = entry_id(bytes);
    std::string text;
    if (!id || !read_bytes(log_path(settings, *id), std::string::npos, text)) return std::nullopt;
    return text;
}

// Adds the entry of the folder open as folder, as the daemon sees it.
void read_entry(const deploy_settings& settings, const controller_names& own, std::time_t now, int folder,
                const dirent& found, std::vector<queue_entry>& entries) {
    const std::string name = found.d_name;
    // Only a regular file is opened, so that no device is; the file read is
    // the one whose status decides.
    struct stat st {};
    if (found.d_type != DT_REG &&
        (found.d_type != DT_UNKNOWN || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         !S_ISREG(st.st_mode)))
        return;
    const owned_fd file(open_description(folder, name.c_str()));
    if (!file.valid() || fstat(file.get(), &st) != 0) {
        const std::string why = std::string("cannot be read: ") + std::strerror(errno);
        const entry_class by_name = classify_name(name);
        if (by_name != entry_class::passed_over && by_name != entry_class::editor_file)
            entries.push_back(refused_entry(name, why));
        return;
    }
    const entry_class kind = classify_entry(name, st, {timespec{now, 0}, settings.settle_seconds});
    if (kind == entry_class::not_regular || kind == entry_class::passed_over || kind == entry_class::editor_file)
        return;
    if (kind == entry_class::too_large) {
        entries.push_back(refused_entry(name, too_large_refusal().message));
        return;
    }
    std::string bytes;
    if (!read_fd(file.get(), MAX_DESCRIPTION_BYTES + 1, bytes)) {
        entries.push_back(refused_entry(name, std::string("cannot be read: ") + std::strerror(errno)));
        return;
    }
    queue_entry item = make_entry(name, bytes, now, log_of(settings, name, bytes), alive, own);
    if (kind == entry_class::settling && (item.state == queue_state::waiting || item.state == queue_state::due))
        item.state = queue_state::settling;
    entries.push_back(std::move(item));
}

}  // namespace

bool read_queue(const deploy_settings& settings, std::time_t now, std::vector<queue_entry>& entries) {
    DIR* listing = opendir(settings.drop_dir.c_str());
    if (listing == nullptr) return false;
    const controller_names own = read_controller_names();
    while (const dirent* found = readdir(listing))
        read_entry(settings, own, now, dirfd(listing), *found, entries);
    closedir(listing);
    return true;
}

}  // namespace expdeployd

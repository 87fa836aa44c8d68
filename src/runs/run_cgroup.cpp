#include "runs/run_cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/cgroup.hpp"
#include "base/fd_io.hpp"
#include "base/lines.hpp"
#include "base/proc_stat.hpp"
#include "base/whole_number.hpp"

namespace expdeployd {

namespace {

// mountinfo writes a space, a tab, a newline and a backslash in a path as \ooo.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        if (blank != 0) fields.push_back(line.substr(0, blank));
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
    }
    return fields;
}

}  // namespace

std::optional<std::string> cgroup2_mount_point(std::string_view mountinfo) {
    std::optional<std::string> found;
    for_lines(mountinfo, [&](std::string_view line) {
        const std::vector<std::string_view> fields = fields_of(line);
        // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") return false;
        // A cgroup2 mounted from a cgroup below its root (in a container) is
        // that cgroup: its paths are not those of /proc/self/cgroup.
        if (fields[3] != "/") return false;
        found = unescaped(fields[4]);
        return true;
    });
    return found;
}

std::optional<std::string> unified_cgroup_of(std::string_view proc_cgroup) {
    std::optional<std::string> found;
    for_lines(proc_cgroup, [&](std::string_view line) {
        if (line.substr(0, 3) != "0::" || line.size() < 4 || line[3] != '/') return false;
        found = std::string(line.substr(3));
        return true;
    });
    return found;
}


std::optional<std::string> find_run_cgroup_base(std::string& why) {
    cgroup_place place;
    return find_run_cgroup_base(why, place);
}

std::optional<std::string> find_run_cgroup_base(std::string& why, cgroup_place& place) {
    std::string mountinfo, own;
    if (!read_bytes("/proc/self/mountinfo", 1 << 20, mountinfo) || !read_bytes("/proc/self/cgroup", 1 << 16, own)) {
        why = std::string("cannot read /proc/self: ") + std::strerror(errno);
        return std::nullopt;
    }
    const std::optional<std::string> mount = cgroup2_mount_point(mountinfo);
    if (!mount) {
        why = "no cgroup2 file system is mounted";
        return std::nullopt;
    }
    const std::optional<std::string> path = unified_cgroup_of(own);
    if (!path) {
        why = "/proc/self/cgroup names no cgroup v2";
        return std::nullopt;
    }
    std::string base = *mount + (*path == "/" ? "" : *path);
    place = {*mount, *path};
    // Tried once with a cgroup of its own, which must take a process: a
    // cgroup the daemon cannot write in, or a kernel without cgroup.kill,
    // would fail each run later.
    const std::string probe = base + "/expdeployd-probe." + std::to_string(getpid());
    if (mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot make a cgroup in " + base + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const bool can_kill = access((probe + "/cgroup.kill").c_str(), W_OK) == 0;
    const int kill_error = errno;
    rmdir(probe.c_str());
    if (!can_kill) {
        why = "no cgroup.kill in " + base + ": " + std::strerror(kill_error);
        return std::nullopt;
    }
    return base;
}

namespace {

// Whether text is a whole number in decimal, as the account's slice writes its uid.
bool is_uid_text(std::string_view text, uid_t uid) { return text == std::to_string(uid); }

// A logind session id: letters and digits ("4", "c2").
bool is_session_id(std::string_view text) {
    return !text.empty() && text.size() <= 64 &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") ==
               std::string_view::npos;
}

}  // namespace

bool is_session_scope_of(std::string_view path, uid_t uid, std::string_view own) {
    for (const std::string_view root : {std::string_view(), own == "/" ? std::string_view() : own}) {
        std::string_view rest = path;
        if (rest.substr(0, root.size()) != root) continue;
        rest.remove_prefix(root.size());
        constexpr std::string_view slice = "/user.slice/user-";
        if (rest.substr(0, slice.size()) != slice) continue;
        rest.remove_prefix(slice.size());
        const std::size_t end = rest.find(".slice/session-");
        if (end == std::string_view::npos || !is_uid_text(rest.substr(0, end), uid)) continue;
        rest.remove_prefix(end + std::string_view(".slice/session-").size());
        if (rest.size() < 6 || rest.substr(rest.size() - 6) != ".scope") continue;
        if (is_session_id(rest.substr(0, rest.size() - 6))) return true;
    }
    return false;
}

bool run_over(bool keeper_gone, const std::vector<bool>& populated) {
    if (!keeper_gone) return false;
    for (const bool one : populated)
        if (one) return false;
    return true;
}


std::string run_cgroup_name(std::time_t when, pid_t daemon, std::uint64_t n) {
    return "run-" + std::to_string(when) + "." + std::to_string(daemon) + "." + std::to_string(n);
}

std::optional<pid_t> run_cgroup_daemon(std::string_view name) {
    if (name.substr(0, 4) != "run-") return std::nullopt;
    name.remove_prefix(4);
    const std::size_t first = name.find('.'), second = name.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        !whole_number<std::int64_t>(name.substr(0, first)) || !whole_number<std::uint64_t>(name.substr(second + 1)))
        return std::nullopt;
    const std::optional<pid_t> daemon = whole_number<pid_t>(name.substr(first + 1, second - first - 1));
    if (!daemon || *daemon <= 0) return std::nullopt;
    return daemon;
}

void remove_left_run_cgroups(const std::string& base) {
    DIR* folder = opendir(base.c_str());
    if (folder == nullptr) return;
    while (const dirent* entry = readdir(folder)) {
        const std::optional<pid_t> daemon = run_cgroup_daemon(entry->d_name);
        // A daemon that runs (or a process given its pid) may be about to
        // put a keeper in its empty cgroup: only the dead daemons' go. One
        // that still holds a process stays, as rmdir leaves it.
        if (!daemon || *daemon == getpid() || kill(*daemon, 0) == 0 || errno != ESRCH) continue;
        rmdir((base + "/" + entry->d_name).c_str());
    }
    closedir(folder);
}


}  // namespace expdeployd

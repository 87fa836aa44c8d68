// A cgroup (v2) as a folder the daemon holds open: whether processes live
// in it, its id, its processes, and the ends it can put to them. The
// daemon's runs live in such cgroups (runs/run_cgroup.hpp); the tools read
// them to tell whether a run still lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_fd.hpp"

namespace expdeployd {

// Whether cgroup.events' text says the cgroup holds processes; nothing
// when it has no populated line.
std::optional<bool> populated_in(std::string_view events);

// A cgroup that came to hold a run, as the record keeps it: its id (the
// inode of its folder, never given to another cgroup while the machine
// runs) and its path.
struct cgroup_note {
    std::uint64_t id = 0;
    std::string path;
    bool operator==(const cgroup_note&) const = default;
};
// One "ID PATH" line each.
std::string cgroup_notes_text(const std::vector<cgroup_note>& notes);
// What cgroup_notes_text wrote; a line that is no such note is left out.
std::vector<cgroup_note> parse_cgroup_notes(std::string_view text);

class run_cgroup {
public:
    // Makes the cgroup name under base; nothing with error set when it cannot.
    static std::optional<run_cgroup> make(const std::string& base, const std::string& name, int& error);
    // Opens the cgroup at path, made earlier (by a daemon before this one);
    // nothing when it is not there.
    static std::optional<run_cgroup> open_existing(const std::string& path);

    const std::string& path() const { return path_; }
    int folder() const { return folder_.get(); }
    // cgroup.events, open for poll (POLLPRI) on each change.
    int events() const { return events_.get(); }

    // Its id: the inode of its folder.
    std::uint64_t id() const;
    // Its processes now.
    std::vector<pid_t> processes() const;

    // Whether any process is in it; true when that cannot be read, so that
    // a run is never taken for ended by a fault of the reading. A cgroup
    // whose folder is gone is empty: only an empty one can be removed.
    bool populated() const;
    // Whether its folder is gone (removed by whoever made it).
    bool gone() const;
    // Sends signal_number to each of its processes; how many there were.
    int signal_all(int signal_number) const;
    // Kills every process in it at once (cgroup.kill); false when it cannot.
    bool kill_all() const;
    // Removes it, once empty.
    void remove() const;

private:
    run_cgroup(std::string path, owned_fd folder, owned_fd events)
        : path_(std::move(path)), folder_(std::move(folder)), events_(std::move(events)) {}
    std::string path_;
    owned_fd folder_;
    owned_fd events_;
};

}  // namespace expdeployd

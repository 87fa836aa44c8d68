/*
 * Makes or opens a cgroup folder, then reads and controls it through the kernel's files in it. The
 * folder and cgroup.events stay open for the object's life, while cgroup.procs and cgroup.kill are
 * opened anew for each use, relative to the held folder. Only removal goes by path. The notes
 * functions turn ids and paths into text and back.
 */
#include "base/cgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_io.hpp"
#include "base/lines.hpp"
#include "base/whole_number.hpp"

namespace expdeployd {

std::optional<bool> populated_in(std::string_view events) {
    std::optional<bool> found;
    for_lines(events, [&](std::string_view line) {
        // Whole lines are compared, so any other value after "populated" counts as no answer.
        if (line == "populated 0" || line == "populated 1") found = line.back() == '1';
        return found.has_value();
    });
    return found;
}

std::string cgroup_notes_text(const std::vector<cgroup_note>& notes) {
    std::string text;
    for (const cgroup_note& note : notes) text += std::to_string(note.id) + " " + note.path + "\n";
    return text;
}

std::vector<cgroup_note> parse_cgroup_notes(std::string_view text) {
    std::vector<cgroup_note> notes;
    for_lines(text, [&](std::string_view line) {
        // Splits at the first blank only, so a path may hold blanks: "42 /a b" gives id 42 and
        // path "/a b".
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return false;
        const std::optional<std::uint64_t> id = whole_number<std::uint64_t>(line.substr(0, blank));
        const std::string_view path = line.substr(blank + 1);
        if (id && *id != 0 && !path.empty() && path[0] == '/') notes.push_back({*id, std::string(path)});
        return false;
    });
    return notes;
}

std::optional<run_cgroup> run_cgroup::make(const std::string& base, const std::string& name, int& error) {
    const std::string path = base + "/" + name;
    // mkdir also fails when the name exists, so make never takes over an earlier cgroup.
    if (mkdir(path.c_str(), 0755) != 0) {
        error = errno;
        return std::nullopt;
    }
    std::optional<run_cgroup> made = open_existing(path);
    // The new folder is removed again when it cannot be opened; errno is saved first, since rmdir
    // may change it.
    if (!made) {
        error = errno;
        rmdir(path.c_str());
    }
    return made;
}

std::optional<run_cgroup> run_cgroup::open_existing(const std::string& path) {
    owned_fd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;
    // A folder without cgroup.events is refused here, so an ordinary directory does not pass for a
    // cgroup.
    owned_fd events(openat(folder.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (!events.valid()) return std::nullopt;
    return run_cgroup(path, std::move(folder), std::move(events));
}

std::uint64_t run_cgroup::id() const {
    struct stat st {};
    // 0 stands for a failed fstat, and parse_cgroup_notes drops notes with that id.
    return fstat(folder_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

std::vector<pid_t> run_cgroup::processes() const {
    std::vector<pid_t> pids;
    const owned_fd procs(openat(folder_.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
    std::string text;
    // An unreadable list gives the same empty result as a cgroup without processes; populated()
    // tells these apart.
    if (!procs.valid() || !read_fd(procs.get(), 1 << 20, text)) return pids;
    for_lines(text, [&](std::string_view line) {
        if (const auto pid = whole_number<pid_t>(line); pid && *pid > 0) pids.push_back(*pid);
        return false;
    });
    return pids;
}

bool run_cgroup::gone() const {
    char text[256];
    // Reading an events file held open from a removed cgroup fails with ENODEV; any other failure
    // does not count as gone.
    return pread(events_.get(), text, sizeof text, 0) < 0 && errno == ENODEV;
}

bool run_cgroup::populated() const {
    char text[256];
    // Read from the start each time: a read also takes the change that made poll() wake.
    const ssize_t got = pread(events_.get(), text, sizeof text, 0);
    // Must come before the next test, which takes every other failed or empty read as populated.
    if (got < 0 && errno == ENODEV) return false;
    if (got <= 0) return true;
    return populated_in(std::string_view(text, static_cast<std::size_t>(got))).value_or(true);
}

int run_cgroup::signal_all(int signal_number) const {
    const owned_fd procs(openat(folder_.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!procs.valid() || !read_fd(procs.get(), 1 << 20, text)) return 0;
    int count = 0;
    // Pids of 0 or below are skipped, since kill would take them as process groups. Only signals
    // that kill accepted are counted, so a process that has already ended adds nothing.
    for_lines(text, [&](std::string_view line) {
        // A pid read here could be given to another process only if its own
        // ended and was reaped in the moment before the signal; cgroup.kill,
        // which follows, has no such gap.
        if (const auto pid = whole_number<pid_t>(line); pid && *pid > 0 && kill(*pid, signal_number) == 0) ++count;
        return false;
    });
    return count;
}

bool run_cgroup::kill_all() const {
    const owned_fd control(openat(folder_.get(), "cgroup.kill", O_WRONLY | O_CLOEXEC));
    // The kernel kills the whole subtree on this write. Where the kernel has no cgroup.kill, the
    // open fails and the answer is false.
    return control.valid() && write_all(control.get(), "1");
}

// The kernel refuses to remove a cgroup that still has processes or child cgroups; that failure is
// not reported, and the folder stays.
void run_cgroup::remove() const { rmdir(path_.c_str()); }

}  // namespace expdeployd

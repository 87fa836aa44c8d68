#include "supervise/cancel.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include "base/accounts.hpp"
#include "base/constants.hpp"
#include "base/fd_io.hpp"
#include "base/folder.hpp"
#include "base/quote.hpp"
#include "base/report.hpp"
#include "base/whole_number.hpp"
#include "experiment/entry.hpp"
#include "experiment/exp_log.hpp"
#include "experiment/reader.hpp"
#include "experiment/schedule.hpp"
#include "supervise/notifications.hpp"

namespace expdeployd {

namespace {

bool is_description_name(std::string_view name) {
    return name != "." && name != ".." && name.find(STARTED_SUFFIX) == std::string_view::npos && !is_editor_file(name);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True while the entry name of folder is the file st describes.
bool names_file(int folder, const char* name, const struct stat& st) {
    struct stat now {};
    return fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st);
}

// A regular file of the drop folder, open for reading, and what fstat of
// that descriptor said: the file that is checked, read and moved.
struct opened_entry {
    owned_fd file;
    struct stat st {};
};

// Opens the entry name of folder: a regular file only, never through a link,
// and without blocking. It is looked at before the open too, so that no FIFO
// or device is opened at all.
std::optional<opened_entry> open_entry(int folder, const std::string& name) {
    struct stat before {};
    if (fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    opened_entry entry{owned_fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), {}};
    if (!entry.file.valid() || fstat(entry.file.get(), &entry.st) != 0 || !S_ISREG(entry.st.st_mode) ||
        !same_file(entry.st, before))
        return std::nullopt;
    return entry;
}

// The description the open file holds, read from its start.
exp_ptr read_entry(const opened_entry& entry) {
    std::string bytes;
    if (lseek(entry.file.get(), 0, SEEK_SET) != 0 || !read_fd(entry.file.get(), MAX_DESCRIPTION_BYTES, bytes)) return {};
    return read_description(bytes);
}

std::string with_number(const std::string& name, int number) {
    return number == 0 ? name : name + "." + std::to_string(number);
}

// How many names (NAME, NAME.1, NAME.2...) a withdrawal tries before it gives up.
constexpr int most_names = 1000;

enum class move_result { moved, replaced, failed };

struct moved_aside {
    move_result result = move_result::failed;
    std::string name;   // what it is called in the withdrawn folder
    std::string error;  // for a failed one
};

// Across file systems no rename can move it: it is copied into the
// withdrawn folder with its owner, mode and times, and the copy is on disk
// before the drop folder's entry is removed, so that a crash leaves it in
// both places, never in none. The entry is removed only while it still names
// the file that was copied.
moved_aside copy_aside(int drop, int withdrawn, const std::string& name, const opened_entry& entry) {
    if (static_cast<std::size_t>(entry.st.st_size) > MAX_DESCRIPTION_BYTES)
        return {move_result::failed, {}, "it is too large to be copied into the withdrawn folder on another file system"};
    std::string bytes;
    if (lseek(entry.file.get(), 0, SEEK_SET) != 0 || !read_fd(entry.file.get(), MAX_DESCRIPTION_BYTES, bytes))
        return {move_result::failed, {}, std::string("cannot read it: ") + std::strerror(errno)};
    for (int number = 0; number < most_names; ++number) {
        const std::string target = with_number(name, number);
        const owned_fd copy(openat(withdrawn, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy.valid() && errno == EEXIST) continue;
        if (!copy.valid()) return {move_result::failed, {}, std::string("cannot copy it: ") + std::strerror(errno)};
        const timespec times[2] = {entry.st.st_atim, entry.st.st_mtim};
        const bool copied = write_all(copy.get(), bytes) && fchown(copy.get(), entry.st.st_uid, entry.st.st_gid) == 0 &&
                            fchmod(copy.get(), entry.st.st_mode & 0777) == 0 && futimens(copy.get(), times) == 0 &&
                            fsync(copy.get()) == 0;
        const int copy_error = errno;
        moved_aside result{move_result::moved, target, {}};
        if (!copied)
            result = {move_result::failed, {}, std::string("cannot copy it: ") + std::strerror(copy_error)};
        else if (!names_file(drop, name.c_str(), entry.st))
            result = {move_result::replaced, {}, {}};
        else if (unlinkat(drop, name.c_str(), 0) != 0)
            result = {move_result::failed, {}, std::string("cannot remove it: ") + std::strerror(errno)};
        if (result.result != move_result::moved) unlinkat(withdrawn, target.c_str(), 0);
        return result;
    }
    return {move_result::failed, {}, std::string("cannot copy it: ") + std::strerror(EEXIST)};
}

// Moves the description that the drop folder's entry name held when it was
// opened into the withdrawn folder, under its own name, or with ".1",
// ".2"... after it when an earlier one took it. The name may have been
// given to another file since the open: that one is put back.
moved_aside move_aside(int drop, int withdrawn, const std::string& name, const opened_entry& entry) {
    for (int number = 0; number < most_names; ++number) {
        const std::string target = with_number(name, number);
        if (renameat2(drop, name.c_str(), withdrawn, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            if (errno == EXDEV) return copy_aside(drop, withdrawn, name, entry);
            break;
        }
        if (names_file(withdrawn, target.c_str(), entry.st)) return {move_result::moved, target, {}};
        if (renameat2(withdrawn, target.c_str(), drop, name.c_str(), RENAME_NOREPLACE) == 0)
            return {move_result::replaced, {}, {}};
        return {move_result::failed, {},
                "it was replaced while it was withdrawn, and the file put in its place could not be put back (" +
                    std::string(std::strerror(errno)) + "); it is in the withdrawn folder as " + target};
    }
    return {move_result::failed, {}, std::string("cannot move it: ") + std::strerror(errno)};
}

class canceller {
public:
    canceller(const cancel_scope& scope, const deploy_settings& settings, uid_t uid)
        : scope_(scope), settings_(settings), uid_(uid) {}

    std::string run(const std::string& target) {
        const cancel_target wanted = read_cancel_target(target);
        const int drop = drop_folder();
        std::optional<opened_entry> entry;
        if (wanted.entry && drop >= 0) entry = open_entry(drop, target);
        if (entry && target.ends_with(STARTED_SUFFIX)) {
            stop_started(*entry, target);
        } else if (entry && is_description_name(target)) {
            withdraw(drop, target, *entry);
        } else if (entry) {
            answer_ += "not found " + escape_unprintable(target) + ": not a description\n";
        } else if (wanted.exp_id) {
            by_id(drop, *wanted.exp_id);
        } else {
            answer_ += "not found " + escape_unprintable(target) + "\n";
        }
        return answer_;
    }

private:
    int drop_folder() {
        if (scope_.drop_folder >= 0) return scope_.drop_folder;
        unlocked_.reset(open(settings_.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return unlocked_.get();
    }

    void refuse(const std::string& what, uid_t owner) { answer_ += cancel_refused(what, owner, uid_); }

    void stop(const running_playbook& run) {
        const std::string what = escape_unprintable(run.description);
        if (!may_cancel(uid_, run.owner)) {
            refuse(what, run.owner);
            return;
        }
        if (run.ending != end_reason::none || run.playbook_ended || !scope_.running.cancel(run.exp_id, uid_)) {
            answer_ += "stopping " + what + ": it is ending already\n";
            return;
        }
        answer_ += "stopping " + what + ": its run is ended (SIGTERM, SIGKILL " +
                   std::to_string(PLAYBOOK_KILL_AFTER.count()) + " s later)\n";
    }

    // NAME.started names the file it is now, whichever deployment that was.
    void stop_started(const opened_entry& entry, const std::string& target) {
        if (const running_playbook* run = run_of_file(scope_.running.all(), identity_of(entry.st))) {
            stop(*run);
            return;
        }
        answer_ += "not found " + escape_unprintable(target) + ": its experiment does not run\n";
    }

    void withdraw(int drop, const std::string& name, const opened_entry& entry) {
        const struct stat& st = entry.st;
        // The description being deployed stays: its deployment is cancelled instead.
        if (const std::optional<std::string> answer = scope_.deploying.cancel(st, uid_)) {
            answer_ += *answer;
            return;
        }
        scope_.scans.leaving(name);
        const std::string shown = escape_unprintable(settings_.drop_dir + name);
        if (!may_cancel(uid_, st.st_uid)) {
            refuse(shown, st.st_uid);
            return;
        }
        const std::string folder = with_slash(settings_.state_dir) + std::string(WITHDRAWN_FOLDER);
        std::string error;
        const owned_fd withdrawn = open_own_folder(folder, 0755, error);
        moved_aside moved{move_result::failed, {}, error};
        if (withdrawn.valid()) moved = move_aside(drop, withdrawn.get(), name, entry);
        if (moved.result == move_result::replaced) {
            answer_ += "not found " + shown + ": it was replaced while it was withdrawn; nothing moved\n";
            return;
        }
        if (moved.result == move_result::failed) {
            answer_ += "refused " + shown + ": " + escape_unprintable(moved.error) + "\n";
            report(severity::error, "expdeployd: " + settings_.drop_dir + name + ": not withdrawn: " + moved.error);
            return;
        }
        scope_.scans.forget(name);
        const std::string place = folder + "/" + moved.name;
        withdrawal noted{name, identity_of(st), std::nullopt, std::nullopt, st.st_uid, uid_, std::time(nullptr), place};
        notify_subject subject{0, "", name, account_name(st.st_uid), {}, 0, 0,
                               "withdrawn by " + user_text(uid_) + ", moved to " + place, ""};
        if (const exp_ptr exp = read_entry(entry)) {
            noted.exp_id = exp_id_in(*exp);
            noted.name = exp->name;
            subject.name = exp->name.value_or("");
            if (exp->date) subject.start = start_time(*exp->date);
            for (std::int32_t i = 0; i < exp->node_count; ++i) subject.hosts.push_back(exp->nodes[i].host);
        }
        scope_.record.note_withdrawal(noted);
        // The notify command's output goes into the experiment's log: one without an id has none.
        if (noted.exp_id) {
            subject.exp_id = *noted.exp_id;
            subject.log = log_path(settings_, *noted.exp_id);
            scope_.notify.notify(notify_event::withdrawn, subject);
        }
        answer_ += "withdrawn " + shown + ": moved to " + escape_unprintable(place) + "\n";
        report(severity::warning, "expdeployd: " + settings_.drop_dir + name + ": withdrawn by " + user_text(uid_) +
                                      ", moved to " + place);
    }

    // The running experiment of that id and every description of the queue
    // that the scans read with it. Only those are opened, by name; one that
    // changed since its scan is read again, alone.
    void by_id(int drop, std::int32_t id) {
        const std::size_t before = answer_.size();
        if (const running_playbook* run = scope_.running.running_for(id)) stop(*run);
        std::vector<std::pair<std::string, opened_entry>> found;
        for (const auto& [name, version] : scope_.scans.entries_with(id)) {
            if (drop < 0) continue;
            std::optional<opened_entry> entry = open_entry(drop, name);
            if (!entry) continue;
            if (!(version_of(entry->st) == version)) {
                const exp_ptr exp = read_entry(*entry);
                if (!exp || exp_id_in(*exp) != id) continue;
            }
            found.emplace_back(name, std::move(*entry));
        }
        for (const auto& [name, entry] : found) withdraw(drop, name, entry);
        if (answer_.size() == before) answer_ += "not found experiment " + std::to_string(id) + "\n";
    }

    const cancel_scope& scope_;
    const deploy_settings& settings_;
    uid_t uid_;
    owned_fd unlocked_;
    std::string answer_;
};

}  // namespace

cancel_target read_cancel_target(std::string_view target) {
    bool entry = !target.empty() && target != "." && target != ".." && target.size() <= NAME_MAX;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f) entry = false;
    }
    return {entry, whole_number<std::int32_t>(target)};
}

const running_playbook* run_of_file(const std::vector<const running_playbook*>& runs, const description_file& file) {
    const running_playbook* found = nullptr;
    const auto rank = [&](const running_playbook& run) {
        return std::make_tuple(run.file.mtime_ns == file.mtime_ns, run.started, run.deployment);
    };
    for (const running_playbook* run : runs)
        if (run->file.device == file.device && run->file.inode == file.inode && (!found || rank(*run) > rank(*found)))
            found = run;
    return found;
}

std::string cancel_for(const cancel_scope& scope, const deploy_settings& settings, const std::string& target, uid_t uid) {
    return canceller(scope, settings, uid).run(target);
}

}  // namespace expdeployd

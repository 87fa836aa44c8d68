/*
 * Carries out a cancel request on two kinds of thing: descriptions in the drop folder, which are
 * moved into the withdrawn folder, and running experiments, which state_.running is asked to end.
 * cancel_for makes one canceller per request. Its run method chooses by the target: stop_started
 * for a started entry, withdraw for a description, by_id for a number, which may concern both
 * kinds. What becomes of each is added to answer_ as a line, and the whole is returned.
 */
#include "watcher/cancel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fd_io.hpp"
#include "base/folder.hpp"
#include "base/whole_number.hpp"
#include "base/quote.hpp"
#include "base/report.hpp"
#include "config/constants.hpp"
#include "deploy/exp_log.hpp"
#include "deploy/notifier.hpp"
#include "deploy/schedule.hpp"
#include "experiment/reader.hpp"
#include "watcher/entry.hpp"
#include "watcher/scan.hpp"

namespace expdeployd {

namespace {

bool is_description_name(std::string_view name) {
    return name != "." && name != ".." && name.find(STARTED_SUFFIX) == std::string_view::npos && !is_editor_file(name);
}

// The folder descriptions are withdrawn into, made when missing; only one
// the daemon owns and nobody else can write is taken.
owned_fd withdrawn_folder(int drop, std::string& error) {
    // Whatever already has this name is accepted here; the open and the checks below decide
    // whether it will serve.
    if (mkdirat(drop, std::string(WITHDRAWN_FOLDER).c_str(), 0755) != 0 && errno != EEXIST) {
        error = std::string("cannot make the withdrawn folder: ") + std::strerror(errno);
        return {};
    }
    // O_DIRECTORY with O_NOFOLLOW makes a plain file or a symbolic link fail here. The owner and
    // mode are then read from the opened folder, not looked up by name a second time.
    owned_fd folder(openat(drop, std::string(WITHDRAWN_FOLDER).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || fstat(folder.get(), &st) != 0) {
        error = std::string("cannot open the withdrawn folder: ") + std::strerror(errno);
        return {};
    }
    if (const auto fault = untrusted_folder_fault(st, geteuid())) {
        error = "the withdrawn folder is not the daemon's: " + *fault;
        return {};
    }
    return folder;
}

// Moves the description into the withdrawn folder under its own name, or
// with ".1", ".2"... after it when an earlier one took it. The name it got.
std::optional<std::string> move_aside(int drop, int withdrawn, const std::string& name, std::string& error) {
    // Tries name, then name.1 up to name.999. Only EEXIST leads to another try; when all 1000
    // names are taken, that is the error reported.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string target = attempt == 0 ? name : name + "." + std::to_string(attempt);
        // RENAME_NOREPLACE makes the test and the move one step, so a description withdrawn
        // earlier under this name is not overwritten.
        if (renameat2(drop, name.c_str(), withdrawn, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) break;
    }
    error = std::string("cannot move it: ") + std::strerror(errno);
    return std::nullopt;
}

class canceller {
public:
    canceller(daemon_state& state, const deploy_settings& settings, uid_t uid)
        : state_(state), settings_(settings), uid_(uid) {}

    std::string run(const std::string& target) {
        const int drop = drop_folder();
        struct stat st {};
        // An entry in the folder goes before an id: with a regular file named 42 there, the target
        // 42 means that file and not experiment 42.
        if (drop >= 0 && fstatat(drop, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            if (target.ends_with(STARTED_SUFFIX)) {
                stop_started(target.substr(0, target.size() - STARTED_SUFFIX.size()), target);
            } else if (is_description_name(target)) {
                withdraw(drop, target, st);
            } else {
                answer_ += "not found " + escape_unprintable(target) + ": not a description\n";
            }
        } else if (const std::optional<std::int32_t> id = whole_number<std::int32_t>(target)) {
            by_id(drop, *id);
        } else {
            answer_ += "not found " + escape_unprintable(target) + "\n";
        }
        return answer_;
    }

private:
    int drop_folder() {
        // The folder the daemon already holds open is preferred; otherwise unlocked_ keeps a new
        // descriptor open for as long as this object lives. Callers test the result for a negative
        // value before using it.
        if (state_.drop_folder.valid()) return state_.drop_folder.get();
        unlocked_.reset(open(settings_.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return unlocked_.get();
    }

    void refuse(const std::string& what, uid_t owner) {
        answer_ += "refused " + what + ": it belongs to " + escape_unprintable(user_text(owner)) + ", not to " +
                   escape_unprintable(user_text(uid_)) + "\n";
    }

    void stop(const running_playbook& run) {
        const std::string what = escape_unprintable(run.description);
        if (!may_cancel(uid_, run.owner)) {
            refuse(what, run.owner);
            return;
        }
        // The order matters: cancel is called only for a run that is neither ending nor past its
        // playbook. If it still returns false, the client gets the same line.
        if (run.ending != end_reason::none || run.playbook_ended || !state_.running.cancel(run.exp_id, uid_)) {
            answer_ += "stopping " + what + ": it is ending already\n";
            return;
        }
        answer_ += "stopping " + what + ": its run is ended (SIGTERM, SIGKILL " +
                   std::to_string(PLAYBOOK_KILL_AFTER.count()) + " s later)\n";
    }

    // entry is the target without its suffix, so the target x.started looks for the run whose
    // entry is x.
    void stop_started(const std::string& entry, const std::string& target) {
        for (const running_playbook* run : state_.running.all())
            if (run->entry == entry) {
                stop(*run);
                return;
            }
        answer_ += "not found " + escape_unprintable(target) + ": its experiment does not run\n";
    }

    void withdraw(int drop, const std::string& name, const struct stat& st) {
        // The description being deployed stays: its deployment is cancelled instead.
        if (const std::optional<std::string> answer = before_withdrawal(state_, name, st, uid_)) {
            answer_ += *answer;
            return;
        }
        const std::string shown = escape_unprintable(settings_.drop_dir + name);
        // The owner is that of the file itself, not anything the description says.
        if (!may_cancel(uid_, st.st_uid)) {
            refuse(shown, st.st_uid);
            return;
        }
        std::string error;
        const owned_fd withdrawn = withdrawn_folder(drop, error);
        std::optional<std::string> moved;
        // error comes from whichever of the two steps failed. Without a completed move the
        // function returns below, so nothing is recorded or notified for a description that stayed
        // in the queue.
        if (withdrawn.valid()) moved = move_aside(drop, withdrawn.get(), name, error);
        if (!moved) {
            answer_ += "refused " + shown + ": " + error + "\n";
            report(severity::error, "expdeployd: " + settings_.drop_dir + name + ": not withdrawn: " + error);
            return;
        }
        const std::string place = settings_.drop_dir + std::string(WITHDRAWN_FOLDER) + "/" + *moved;
        withdrawal noted{name, identity_of(st), std::nullopt, std::nullopt, st.st_uid, uid_, std::time(nullptr), place};
        std::string bytes;
        const owned_fd file(openat(withdrawn.get(), moved->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        notify_subject subject{0, "", name, account_name(st.st_uid), {}, 0, 0,
                               "withdrawn by " + user_text(uid_) + ", moved to " + place, ""};
        // The file has been moved by now, so one that cannot be read is still a withdrawal: it is
        // recorded without a name or an id, and for want of an id no notification goes out.
        if (file.valid() && read_fd(file.get(), MAX_DESCRIPTION_BYTES, bytes)) {
            const exp_ptr exp = read_description(bytes);
            // An id out of range is treated as none, which also means no log path is made from it.
            if (!exp->exp_id_out_of_range) noted.exp_id = exp->exp_id;
            noted.name = exp->name;
            subject.name = exp->name.value_or("");
            if (exp->date) subject.start = start_time(*exp->date);
            for (std::int32_t i = 0; i < exp->node_count; ++i) subject.hosts.push_back(exp->nodes[i].host);
        }
        state_.record.note_withdrawal(noted);
        // The notify command's output goes into the experiment's log: one without an id has none.
        if (noted.exp_id) {
            subject.exp_id = *noted.exp_id;
            subject.log = log_path(settings_, *noted.exp_id);
            state_.notify.notify(notify_event::withdrawn, subject);
        }
        answer_ += "withdrawn " + shown + ": moved to " + escape_unprintable(place) + "\n";
        report(severity::warning, "expdeployd: " + settings_.drop_dir + name + ": withdrawn by " + user_text(uid_) +
                                      ", moved to " + place);
    }

    // The running experiment of that id and every description in the queue that gives it.
    void by_id(int drop, std::int32_t id) {
        // Compared with the length at the end: if neither stop nor withdraw added to the answer,
        // the id was not found.
        const std::size_t before = answer_.size();
        if (const running_playbook* run = state_.running.running_for(id)) stop(*run);
        // closedir closes the descriptor it works on, so it gets a duplicate and the folder's own
        // stays open. The duplicate shares its read position with the original, hence the rewind
        // before reading.
        DIR* listing = drop >= 0 ? fdopendir(fcntl(drop, F_DUPFD_CLOEXEC, 0)) : nullptr;
        if (listing != nullptr) {
            rewinddir(listing);
            // Matches are gathered first and withdrawn once the listing is closed, because readdir
            // gives no promise about entries that are moved away while it walks the folder.
            std::vector<std::pair<std::string, struct stat>> found;
            while (const dirent* entry = readdir(listing)) {
                if (entry->d_type != DT_REG || !is_description_name(entry->d_name)) continue;
                // O_NONBLOCK keeps the open from waiting for a writer should the entry turn out to
                // be a FIFO; the S_ISREG test below then passes it over.
                const owned_fd file(openat(drop, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
                struct stat st {};
                std::string bytes;
                if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                    !read_fd(file.get(), MAX_DESCRIPTION_BYTES, bytes))
                    continue;
                const exp_ptr exp = read_description(bytes);
                if (exp->exp_id && !exp->exp_id_out_of_range && *exp->exp_id == id) found.emplace_back(entry->d_name, st);
            }
            closedir(listing);
            for (const auto& [name, st] : found) withdraw(drop, name, st);
        }
        if (answer_.size() == before) answer_ += "not found experiment " + std::to_string(id) + "\n";
    }

    daemon_state& state_;
    const deploy_settings& settings_;
    uid_t uid_;
    owned_fd unlocked_;
    std::string answer_;
};

}  // namespace

bool may_cancel(uid_t uid, uid_t owner) { return uid == 0 || uid == owner; }

std::string cancel_for(daemon_state& state, const deploy_settings& settings, const std::string& target, uid_t uid) {
    return canceller(state, settings, uid).run(target);
}

}  // namespace expdeployd

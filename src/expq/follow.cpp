/*
 * Follows one experiment until it ends, then returns an exit status for it. In follow's loop,
 * followed::look reads the record into follow_facts, the loop adds whether a daemon watches and
 * how long the keeper has been gone, judge_follow makes a verdict of these, and log_follower
 * prints what the log has gained. A followed starts from an open description or from a
 * deployment's id, and once it has a deployment it keeps to that id. Log text goes to standard
 * output and remarks to standard error. The signal handler just sets stop_signal, which the loop
 * tests around its pause.
 */
#include "expq/follow.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/accounts.hpp"
#include "base/fd_io.hpp"
#include "base/log_line.hpp"
#include "base/owned_fd.hpp"
#include "base/proc_stat.hpp"
#include "base/quote.hpp"
#include "base/times.hpp"
#include "base/whole_number.hpp"
#include "bed/folder.hpp"
#include "bed/queue_record.hpp"
#include "experiment/exp_log.hpp"
#include "experiment/refusal.hpp"
#include "experiment/this_machine.hpp"
#include "expq/log_stream.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"

namespace expdeployd {

// An empty verdict tells follow to go on; one that is done carries the exit status and a note to
// print first, which may be empty. The notes are escaped already, as say expects.
follow_verdict judge_follow(const follow_facts& facts, const user_namer& name_of) {
    if (facts.deployment == nullptr) {
        // Without a deployment the wait goes on, unless look has found a reason why none will
        // come.
        if (facts.no_deployment) return {true, 1, *facts.no_deployment};
        return {};
    }
    const deployment_view& deployment = *facts.deployment;
    const run_standing run = standing_of(deployment, facts.keeper_alive, name_of);
    switch (run.kind) {
        case run_kind::deploying:
        case run_kind::running:
        case run_kind::unknown:
            return {};
        case run_kind::ended:
            // The deployment ended without a playbook, so there is no playbook status to pass on:
            // the result is 1, with the standing's text as the note.
            if (!deployment.playbook) return {true, 1, escape_unprintable(run.text)};
            // Reading end here relies on standing_of calling a playbook ended only when its end is
            // in the record.
            return {true, exit_status_of(*deployment.playbook->end), ""};
        case run_kind::no_end_recorded:
            break;
    }
    // The record has an entry for the end, yet standing_of finds no end in it; there is nothing to
    // wait for, so the grace below does not apply.
    if (deployment.playbook->end) return {true, 1, "no end recorded"};
    // Its keeper has gone and its end is not recorded yet.
    if (!facts.daemon_watches) return {true, 1, "no end recorded: its playbook ended while no daemon watched it"};
    // A watching daemon gets this long to record the end, counted from the round in which follow
    // first saw the keeper gone. A wait of exactly the limit counts as over.
    if (facts.keeper_gone_for >= END_RECORDED_WITHIN_SECONDS)
        return {true, 1, "no end recorded: its keeper has gone and the daemon has not recorded how it ended"};
    return {};
}

namespace {

// The type is one a signal handler may write. It keeps the signal's number, not just a flag,
// because follow's exit status is made from it.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int signo) { stop_signal = signo; }

// Ctrl-C, a hang-up or a TERM ends the following, without SA_RESTART so that a sleep ends at once.
void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
}

// line is escaped already.
void say(const std::string& line) { write_all(STDERR_FILENO, "expq: " + line + "\n"); }

void print(const std::string& text) {
    if (!text.empty()) write_all(STDOUT_FILENO, text);
}

// The experiment's log, read from its deployment's header on as it grows.
class log_follower {
public:
    // The log may hold several deployments of the experiment; the entry's name and the start time
    // pick out the header of this one. The text has to match what the daemon writes, or the header
    // is not found and at_end takes over.
    log_follower(std::string path, const deployment_view& deployment)
        : path_(std::move(path)),
          finder_(log_line("deployment of " + deployment.started.entry + " at " + utc_stamp(deployment.started.began))) {}

    // Prints what has come since, at most budget bytes of it read.
    void pump(std::uint64_t budget) {
        // A log that cannot be opened is tried again at the next pump, so one created later is
        // still picked up. given_up_ ends the attempts for good.
        if (given_up_ || !open()) return;
        struct stat st {};
        // A file smaller than what has been read was truncated: with offset_ at 5000 and a size of
        // 1200, a read would find nothing until the file had grown past 5000. printing_ is set
        // because the header may have gone with the old contents.
        if (fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) < offset_) {
            say(shown_path() + " was cut short; following it from its start");
            lseek(fd_.get(), 0, SEEK_SET);
            offset_ = 0;
            printing_ = true;
        }
        std::vector<char> buffer(64 * 1024);
        // The budget is tested before a read, so the last one may go past it by less than one 64
        // KiB buffer. It bounds the time spent here before follow looks at the record and the
        // signals again.
        for (std::uint64_t taken = 0; taken < budget;) {
            const ssize_t got = read(fd_.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                say("cannot read " + shown_path() + ": " + std::strerror(errno));
                given_up_ = true;
                return;
            }
            if (got == 0) {
                at_end();
                return;
            }
            taken += static_cast<std::uint64_t>(got);
            take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
    }

    // Prints the rest of the log, its end having come.
    void finish() {
        // In effect no budget: this reads to the log's end, as follow does not come back for the
        // rest.
        pump(UINT64_MAX);
        print(escaper_.finish());
    }

    // Prints what has come of a line not yet ended.
    void flush() { print(escaper_.flush()); }

private:
    std::string shown_path() const { return escape_unprintable(path_); }

    bool open() {
        if (fd_.valid()) return true;
        // Non-blocking, so that a FIFO put in its place cannot hold expq.
        owned_fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid()) {
            // Said once, since the open is tried again in every round.
            if (!open_failure_said_) say("cannot open " + shown_path() + ": " + std::strerror(errno));
            open_failure_said_ = true;
            return false;
        }
        // The status is taken from the open descriptor, so the file checked is the file read even
        // if the path is changed in between.
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            say(shown_path() + " is not a regular file; it is not read");
            given_up_ = true;
            return false;
        }
        fd_ = std::move(fd);
        return true;
    }

    void take(std::string_view piece) {
        if (printing_) {
            offset_ += piece.size();
            print(escaper_.feed(piece));
            return;
        }
        // The result serves as an offset in the file, which holds because finder_ has been fed the
        // log from byte 0 without a gap. If the header starts at 700 in a first piece of 4096
        // bytes, the position goes back from 4096 to 700 and the next read prints from there.
        const std::optional<std::uint64_t> header = finder_.feed(piece);
        offset_ += piece.size();
        if (!header) return;
        // Read again from the header's first byte.
        lseek(fd_.get(), static_cast<off_t>(*header), SEEK_SET);
        offset_ = *header;
        printing_ = true;
    }

    // When the end comes before the header was found, what was read so far stays unprinted and
    // only later additions are shown. The flush lets an unfinished line, such as a prompt, appear
    // without waiting for its line break.
    void at_end() {
        if (!printing_) {
            // The daemon writes the header before it records the deployment.
            say(shown_path() + " holds no header of this deployment; following it from its end");
            printing_ = true;
        }
        flush();
    }

    std::string path_;
    owned_fd fd_;
    line_finder finder_;
    line_escaper escaper_;
    // Has to move together with the descriptor's position, since pump compares it with the file's
    // size.
    std::uint64_t offset_ = 0;
    bool printing_ = false;
    bool given_up_ = false;
    bool open_failure_said_ = false;
};

// What is followed: a description, until the record holds its deployment, then that deployment.
class followed {
public:
    followed(const follow_request& request) : request_(request), since_(std::time(nullptr)) {}

    // Finds what target names; when there is nothing to follow, the exit
    // status, having said why.
    std::optional<int> find() {
        // A file name wins over a number: if the drop folder holds an entry called 17, the target
        // 17 means that entry and not the experiment with id 17. A target with a slash is not
        // tried as an entry.
        const std::string& target = request_.target;
        for (const std::string& name : {target, target + std::string(STARTED_SUFFIX)})
            if (target.find('/') == std::string::npos && open_entry(name)) return refused(name);
        if (const std::optional<std::int32_t> id = whole_number<std::int32_t>(target)) {
            if (find_id(*id)) return std::nullopt;
            say("no experiment " + std::to_string(*id) + " in the queue of " +
                escape_unprintable(request_.place.drop_dir) + " or in the record");
            return FOLLOW_NOT_FOUND;
        }
        say(escape_unprintable(target) + ": no such entry in " + escape_unprintable(request_.place.drop_dir));
        return FOLLOW_NOT_FOUND;
    }

    // Looks at the record again; facts.deployment points into this object.
    follow_facts look() {
        follow_facts facts;
        record_reader reader(record_path(request_.place.state_dir));
        std::optional<std::vector<deployment_view>> of_file;
        if (reader.status() != record_reader::state::failed) of_file = reader.deployments_of_file(device_, inode_);
        if (!of_file) {
            if (!record_failure_said_) say(escape_unprintable(reader.error()) + "; waiting until it can be read");
            record_failure_said_ = true;
            // Facts with neither a deployment nor a reason make judge_follow wait, so a record
            // that cannot be read for a while does not end the following.
            return facts;
        }
        current_.reset();
        // Once chosen, the deployment is found by its id, so a later deployment of the same file
        // does not take its place.
        if (deployment_) {
            for (deployment_view& view : *of_file)
                if (view.id == *deployment_) current_ = std::move(view);
        } else if (file_.valid()) {
            choose_deployment(std::move(*of_file), reader, facts);
        }
        if (!current_) return facts;
        deployment_ = current_->id;
        facts.deployment = &*current_;
        if (keeper_to_check(*current_))
            facts.keeper_alive = run_alive(current_->playbook->start);
        return facts;
    }

private:
    // 1, having said why, when the description named name, open as file_,
    // is one the daemon refuses: it would never be deployed.
    std::optional<int> refused(const std::string& name) {
        // A started entry is past the daemon's check, so it is not judged again.
        if (started_name_) return std::nullopt;
        std::string bytes;
        // The limit is one byte above the largest size allowed, which tells a description of
        // exactly that size from one that is too large. One that cannot be read is not called
        // refused; the following goes ahead.
        if (!read_fd(file_.get(), MAX_DESCRIPTION_BYTES + 1, bytes)) return std::nullopt;
        const queue_entry item = bytes.size() > MAX_DESCRIPTION_BYTES
                                     ? queue_entry{.entry = name, .reasons = {too_large_refusal().message}}
                                     : make_entry(name, bytes, std::time(nullptr), read_controller_names());
        if (item.state != queue_state::refused) return std::nullopt;
        std::string why;
        for (const std::string& reason : item.reasons) why += (why.empty() ? "" : "; ") + reason;
        say(escape_unprintable(name + ": refused, not deployed: " + why));
        return 1;
    }

    // Changes the fields only on success, so that find can try one name after another. The open
    // descriptor and the device and inode numbers keep hold of the file when it is renamed.
    bool open_entry(const std::string& name) {
        // The parts are joined as they are, so drop_dir has to end in a slash.
        const std::string path = request_.place.drop_dir + name;
        owned_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        file_ = std::move(file);
        started_name_ = name.ends_with(STARTED_SUFFIX);
        deployed_name_ = started_name_ ? name.substr(0, name.size() - STARTED_SUFFIX.size()) : name;
        device_ = static_cast<std::uint64_t>(st.st_dev);
        inode_ = static_cast<std::uint64_t>(st.st_ino);
        return true;
    }

    // The experiment id: its deployment under way or running, else its
    // description waiting in the queue, else its last deployment.
    bool find_id(std::int32_t id) {
        record_reader reader(record_path(request_.place.state_dir));
        // A record that cannot be read counts as empty here, which leaves the queue to be
        // searched.
        const std::vector<deployment_view> all = reader.deployments().value_or(std::vector<deployment_view>{});
        const deployment_view* last = nullptr;
        // The first match is taken as the last deployment, so this relies on deployments() listing
        // the newest first.
        for (const deployment_view& view : all)
            if (view.started.exp_id == id) {
                last = &view;
                break;
            }
        // No description is open on this path, so the file's numbers come from the record; look
        // needs them for its query.
        const auto take = [&](const deployment_view& view) {
            deployment_ = view.id;
            device_ = view.started.file.device;
            inode_ = view.started.file.inode;
            return true;
        };
        // With a playbook, the playbook's end decides whether the deployment is over; without one,
        // the deployment's own end does.
        if (last != nullptr && !(last->playbook ? last->playbook->end.has_value() : last->ended.has_value()))
            return take(*last);
        std::vector<queue_entry> queue;
        if (read_queue({request_.place.drop_dir, request_.place.settle_seconds, nullptr}, std::time(nullptr), queue)) {
            mark_clashes(queue);  // sorts them by start
            // In order of start, the first match is the experiment's earliest waiting description.
            // One that can no longer be opened, perhaps renamed since, is passed over for the
            // next.
            for (const queue_entry& item : queue)
                if (item.exp_id == id && item.active() && item.state != queue_state::started && open_entry(item.entry))
                    return true;
        }
        return last != nullptr && take(*last);
    }

    // The deployment of the description followed, once there is one; else
    // whether it left the queue.
    void choose_deployment(std::vector<deployment_view> of_file, record_reader& reader, follow_facts& facts) {
        struct stat st {};
        if (fstat(file_.get(), &st) != 0) return;
        const queue_record deployed(std::move(of_file), {});
        // A started entry has to match by name as well as by file; for one still waiting, the
        // newest deployment of the file is taken.
        const deployment_view* found = started_name_ ? deployed.of_started(st, deployed_name_) : deployed.newest_of(st);
        if (found != nullptr) {
            current_ = *found;
            return;
        }
        if (started_name_) {
            facts.no_deployment = "the record holds no deployment of " + escape_unprintable(deployed_name_);
            return;
        }
        // Asking from a second earlier covers a withdrawal made in the very second the following
        // began.
        if (const auto withdrawn = reader.withdrawals(since_ - 1))
            for (const withdrawal& w : *withdrawn)
                if (w.file.device == device_ && w.file.inode == inode_) {
                    facts.no_deployment = escape_unprintable(deployed_name_) + ": withdrawn by " +
                                          escape_unprintable(user_text(w.by_uid)) + " at " + utc_stamp(w.when) +
                                          ", now in " + escape_unprintable(w.moved_to);
                    return;
                }
        // No name is left for the open file. This comes after the withdrawals because their
        // message says more, and a file that was merely renamed still has its link.
        if (st.st_nlink == 0)
            facts.no_deployment = escape_unprintable(deployed_name_) + " left the drop folder before it was deployed";
    }

    // Held by reference, so the request has to outlive this object.
    const follow_request& request_;
    std::time_t since_;
    owned_fd file_;  // the description followed, whatever its name becomes
    bool started_name_ = false;
    std::string deployed_name_;
    std::uint64_t device_ = 0, inode_ = 0;
    std::optional<deployment_id> deployment_;
    std::optional<deployment_view> current_;
    bool record_failure_said_ = false;
};

// Sleeps for ms milliseconds, or until a stop signal.
void pause_for(long ms) {
    // The nanoseconds have to stay below 1000000000, so ms may be at most 999; 200 gives
    // 200000000.
    const timespec wait{0, ms * 1000000};
    nanosleep(&wait, nullptr);
}

}  // namespace

int follow(const follow_request& request) {
    catch_stop_signals();
    followed experiment(request);
    if (const std::optional<int> status = experiment.find()) return *status;
    std::optional<log_follower> log;
    // Starting from true makes the first round report a missing daemon; after that it is said
    // again only when a daemon has been seen and is gone.
    bool watched = true;
    std::time_t watch_checked = 0;
    std::time_t keeper_gone_since = 0;  // 0: its keeper is not seen gone
    for (;;) {
        const std::time_t now = std::time(nullptr);
        // The loop runs several times a second, but the daemon is looked for only when the second
        // has changed.
        if (now != watch_checked) {
            watch_checked = now;
            const bool watches = watching_daemon(request.place.drop_dir).has_value();
            if (!watches && watched) say(escape_unprintable(no_daemon_text(request.place.drop_dir)));
            watched = watches;
        }
        follow_facts facts = experiment.look();
        facts.daemon_watches = watched;
        const bool gone = facts.deployment != nullptr && keeper_to_check(*facts.deployment) && !facts.keeper_alive;
        // The count starts over when the keeper is seen alive or a look yields no deployment.
        // First seen gone at 1000 and still gone at 1004, it makes keeper_gone_for 4.
        if (!gone) keeper_gone_since = 0;
        if (gone && keeper_gone_since == 0) keeper_gone_since = now;
        if (gone) facts.keeper_gone_for = now - keeper_gone_since;
        // The log's path needs the experiment's id and its header needs the deployment, so the log
        // waits for the first look that has one.
        if (request.print_log && facts.deployment != nullptr && !log) {
            deploy_settings settings;
            settings.log_dir = request.place.log_dir;
            log.emplace(log_path(settings, facts.deployment->started.exp_id), *facts.deployment);
        }
        const follow_verdict verdict = judge_follow(facts, user_text);
        // The log is read after the record: when the record already shows the end, finish still
        // prints what was written to the log before it.
        if (log) verdict.done ? log->finish() : log->pump(8 * 1024 * 1024);
        if (verdict.done) {
            if (!verdict.note.empty()) say(verdict.note);
            return verdict.status;
        }
        if (stop_signal != 0) {
            if (log) log->flush();
            // The shell's convention for an end by signal: SIGINT, number 2, gives 130.
            return 128 + stop_signal;
        }
        pause_for(200);
        // Tested again so that a signal that cuts the pause short ends the following without
        // another round.
        if (stop_signal != 0) {
            if (log) log->flush();
            return 128 + stop_signal;
        }
    }
}

}  // namespace expdeployd

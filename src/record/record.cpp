/*
 * Writes the daemon's events to the SQLite record and goes on when the database cannot take them.
 * Each note method builds a record_change and hands it to change, which commits it at once or,
 * through keep, numbers it and appends it to the pending file and to kept_. write_kept later
 * applies the queue in order, and as_known gives queries and the published copy a state that
 * includes what is still queued. Opening, numbering and loading the pending file come together in
 * open, and timers on the loop or calls to retry drive the rest. Failures are reported and held in
 * the state, not thrown to the caller.
 */
#include "record/record.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "base/fd_io.hpp"
#include "base/folder.hpp"
#include "base/report.hpp"
#include "record/node_rows.hpp"
#include "record/path.hpp"
#include "record/schema.hpp"

namespace expdeployd {

namespace {

constexpr mode_t folder_mode = 0755;
// Only the daemon's own user opens the record, so no other process can hold a lock on it.
constexpr mode_t file_mode = 0600;
// Set on the copy for the tools only once its content is whole.
constexpr mode_t published_mode = 0644;

// A busy database is never waited for: the change is kept and retried from
// the loop, which goes on meanwhile.
constexpr int writer_busy_ms = 0;
constexpr auto retry_after = std::chrono::milliseconds(250);
// Changes within this time make one copy for the tools.
constexpr auto publish_after = std::chrono::milliseconds(500);

// In the state folder like the copy itself, since a rename replaces a file in one step only within
// one file system.
constexpr std::string_view published_temporary = "expdeployd-published.db.new";

// SQLite's integers are signed 64-bit, so the bits are kept and not the value:
// 18446744073709551615 is stored as -1, and the readers cast it back.
std::int64_t as_integer(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Creates the database file in folder when it is missing, with its mode
// whatever the umask; an existing one must be a file of the daemon's that
// nobody else can write; others_read tells whether others could read it.
// What is wrong, or nothing.
std::optional<std::string> database_file_fault(int folder, bool& others_read) {
    others_read = false;
    const std::string name(RECORD_FILE_NAME);
    // O_EXCL tells a file made here from one already there, which needs the checks below;
    // O_NOFOLLOW keeps a link from leading elsewhere.
    const owned_fd created(openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (created.valid()) {
        // The umask may have taken bits from the mode given to openat.
        if (fchmod(created.get(), file_mode) != 0) return std::string("cannot set its mode: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (errno != EEXIST) return std::string("cannot create it: ") + std::strerror(errno);
    // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO; its type is checked
    // only afterwards, on the descriptor.
    const owned_fd existing(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!existing.valid()) {
        if (errno == ELOOP) return std::string("it is a symbolic link; refused");
        return std::string("cannot look at it: ") + std::strerror(errno);
    }
    if (fstat(existing.get(), &st) != 0) return std::string("cannot look at it: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file; refused");
    if (st.st_uid != geteuid())
        return "it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(geteuid()) + "; refused";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("others can write it; refused");
    // Any read bit for group or others counts: 0640 and 0644 both lead open to call take_over.
    others_read = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return std::nullopt;
}

constexpr std::string_view record_temporary = "expdeployd.db.new";

// A record that others could open (one of an older daemon) may be held open
// by any of them, its locks on this very file: its content moves to a new
// private file that takes its name, which no one else has open. What is
// wrong, or nothing.
std::optional<std::string> take_over(int folder, const std::string& path, const std::string& folder_path) {
    const std::string temporary = state_file_path(folder_path, record_temporary);
    // A leftover of an attempt cut short would make the O_EXCL below fail.
    unlinkat(folder, std::string(record_temporary).c_str(), 0);
    // Made before SQLite writes to it, so that the content is private from the first byte; VACUUM
    // INTO accepts an existing file as long as it is empty.
    const owned_fd copy(
        openat(folder, std::string(record_temporary).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!copy.valid()) return "cannot create " + temporary + ": " + std::strerror(errno);
    try {
        // Read-write, so that a change an older daemon left half made is rolled back first.
        sqlite::connection old(path, sqlite::connection::access::read_write_create, writer_busy_ms);
        const int version = schema_version(old);
        if (version > current_schema_version()) {
            unlinkat(folder, std::string(record_temporary).c_str(), 0);
            return std::nullopt;  // said by the open, which leaves it as it is
        }
        old.prepare("VACUUM INTO ?1").bind_text(1, temporary).run();
    } catch (const std::exception& fault) {
        unlinkat(folder, std::string(record_temporary).c_str(), 0);
        return std::string(fault.what());
    }
    // The content must be on disk before the name points to it; otherwise a crash could leave the
    // record's name on a file with holes.
    if (fsync(copy.get()) != 0 ||
        renameat(folder, std::string(record_temporary).c_str(), folder, std::string(RECORD_FILE_NAME).c_str()) != 0) {
        // Taken before unlinkat, which may change errno.
        const std::string reason = std::strerror(errno);
        unlinkat(folder, std::string(record_temporary).c_str(), 0);
        return "cannot make it private: " + reason;
    }
    // A rollback journal belongs to the file that was just replaced; left beside the new one,
    // SQLite could try to play it back there.
    unlinkat(folder, (std::string(RECORD_FILE_NAME) + "-journal").c_str(), 0);
    // Makes the rename itself last through a crash.
    fsync(folder);
    return std::nullopt;
}

// Only ENOENT means absent. A dangling link or an unreadable parent counts as there, so open does
// not change the mode of a folder it did not make.
bool folder_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Changes that the database refuses for what they hold can never be
// written; anything else (busy, locked, full, failing) may pass later.
bool refused_for_good(int code) {
    // Extended codes carry the primary one in their low byte: SQLITE_CONSTRAINT_UNIQUE is 2067,
    // and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
    const int primary = code & 0xff;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG ||
           primary == SQLITE_RANGE || primary == SQLITE_ERROR;
}

// A database found broken is opened afresh, in case it was put right or
// replaced; through anything else (busy, locked, full, failing writes) the
// connection still reads, for the queries, and is tried again as it is.
bool needs_reopening(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// An absent value becomes NULL, which the readers turn back into an absent one; a 0 in its place
// would read as a real uid or status.
template <class Number>
sql_value optional_value(const std::optional<Number>& value) {
    return value ? sql_value::of(static_cast<std::int64_t>(*value)) : sql_value::none();
}

sql_value of_file(std::uint64_t value) { return sql_value::of(as_integer(value)); }

}  // namespace

// The other paths are built from state_dir_, not from the parameter, which has been moved from.
// loop may be null: then no timer is armed, and changes kept wait for retry.
daemon_record::daemon_record(std::string state_dir, event_loop* loop)
    : state_dir_(std::move(state_dir)),
      path_(record_path(state_dir_)),
      pending_path_(state_file_path(state_dir_, PENDING_FILE_NAME)),
      published_path_(state_file_path(state_dir_, PUBLISHED_RECORD_FILE_NAME)),
      loop_(loop) {
    open();
    publish();
}

// The timers' callbacks hold this, so they must be cancelled before the members go; the loop has
// to outlive the record for that. Changes still queued are not lost with the object as long as the
// pending file took them.
daemon_record::~daemon_record() {
    if (loop_ != nullptr) {
        if (retry_timer_) loop_->cancel(*retry_timer_);
        if (publish_timer_) loop_->cancel(*publish_timer_);
    }
    publish();
}

// The regular call that catches up on everything: it reopens a dropped record, writes the queue
// and renews the copy. Each step returns early when it has nothing to do, so calling it often
// costs little.
void daemon_record::retry() noexcept {
    if (!db_) open();
    write_kept();
    publish();
}

// Drops both connections, since known_ is built from db_. reported_ lets one message through per
// outage: it is shared with report_kept and cleared once a change is written again.
void daemon_record::go_offline(std::string_view what, std::string_view reason) noexcept {
    db_.reset();
    known_.reset();
    if (reported_) return;
    reported_ = true;
    report(severity::error, "expdeployd: cannot " + std::string(what) + " the record " + path_ + ": " +
                                std::string(reason) + "; the daemon goes on without it");
}

void daemon_record::report_kept(std::string_view reason) noexcept {
    if (reported_) return;
    reported_ = true;
    report(severity::error, "expdeployd: cannot write the record " + path_ + ": " + std::string(reason) +
                                "; the change is kept in " + pending_path_ + " and written once it can");
}

// Makes db_ usable or leaves it empty through go_offline; it never throws. The order matters: the
// pending file is loaded before the database is looked at, so its changes are known even when the
// database cannot be opened, and db_ is set only after the version, journal mode and schema are
// settled. It can be called again after a failure.
void daemon_record::open() noexcept {
    try {
        const bool existed = folder_exists(state_dir_);
        std::string error;
        const owned_fd folder = open_own_folder(state_dir_, folder_mode, error);
        if (!folder.valid()) return go_offline("open", error);
        // Only a folder made just now gets its mode set; one that was there keeps the mode it was
        // given.
        if (!existed && fchmod(folder.get(), folder_mode) != 0)
            return go_offline("open", "cannot set the mode of " + state_dir_ + ": " + std::strerror(errno));
        // Loaded once while the descriptor stays valid; a reopening of the database alone must not
        // queue the same changes again.
        if (!pending_.valid()) load_pending();
        bool others_read = false;
        if (const auto fault = database_file_fault(folder.get(), others_read)) return go_offline("open", *fault);
        if (others_read)
            if (const auto fault = take_over(folder.get(), path_, state_dir_)) return go_offline("open", *fault);

        sqlite::connection db(path_, sqlite::connection::access::read_write_create, writer_busy_ms);
        // Before anything that could write: a newer daemon's record is left as it is.
        const int version = schema_version(db);
        if (version > current_schema_version())
            return go_offline("open", "its schema version " + std::to_string(version) + " is newer than this daemon's " +
                                          std::to_string(current_schema_version()) + "; left as it is");
        const std::string mode = db.query_bytes("PRAGMA journal_mode = " + std::string(RECORD_JOURNAL_MODE));
        // SQLite answers with the mode in force, not with an error, when it cannot switch.
        if (mode != RECORD_JOURNAL_MODE) return go_offline("open", "its journal mode stays " + mode);
        // The rollback journal of an older record has no use any more.
        unlinkat(folder.get(), (std::string(RECORD_FILE_NAME) + "-journal").c_str(), 0);
        db.keep_wal_files();
        // Both settings belong to the connection and not to the file, so each opening must make
        // them again.
        db.execute("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON");
        upgrade_schema(db);
        // The number of the last queued change that reached the database; number_kept drops those
        // up to it.
        const std::uint64_t written = static_cast<std::uint64_t>(db.query_integer("SELECT sequence FROM pending_written"));
        number_kept(written);
        db_ = std::move(db);
        // A copy built from an earlier connection would lack what this one holds.
        known_.reset();
        if (sqlite::connection* known = as_known()) {
            // Asked of as_known, so that ids taken by deployments still queued count too. An empty
            // table gives 1, a highest id of 41 gives 42, and next_id_ only ever goes up.
            const deployment_id next = known->query_integer("SELECT coalesce(max(id), 0) + 1 FROM deployment");
            if (next > next_id_) next_id_ = next;
        }
        // The copy on disk may stem from an earlier run, so the next publish renews it whatever
        // write_kept finds.
        behind_ = true;
        write_kept();
    } catch (const std::exception& fault) {
        go_offline("open", fault.what());
    }
}

// Opens the pending file, creating it when missing, and puts its changes at the front of kept_.
// Without the file the daemon still queues changes, but they do not outlive it.
void daemon_record::load_pending() noexcept {
    pending_.reset(::open(pending_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!pending_.valid()) {
        report(severity::error, "expdeployd: cannot open " + pending_path_ + ": " + std::strerror(errno) +
                                    "; changes the record cannot take at once are kept in memory only");
        return;
    }
    std::string bytes;
    char buffer[65536];
    // pread with the bytes read so far as offset goes on after a short read and after EINTR; 0 is
    // the end of the file. After another error, what was read up to then is still decoded.
    for (ssize_t got; (got = pread(pending_.get(), buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            report(severity::error, "expdeployd: cannot read " + pending_path_ + ": " + std::strerror(errno));
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    pending_file_contents contents = decode_pending(bytes);
    if (contents.torn_bytes != 0) {
        // A change whose append never ended never counted as done; what
        // follows it must not be read as part of it.
        report(severity::warning, "expdeployd: " + pending_path_ + " ends with " + std::to_string(contents.torn_bytes) +
                                      " bytes of a change cut short, left out");
        // With 1000 bytes of which 120 are torn, the file is cut to 880, and the next append
        // starts right after the last whole change.
        if (ftruncate(pending_.get(), static_cast<off_t>(bytes.size() - contents.torn_bytes)) != 0)
            report(severity::error, "expdeployd: cannot cut " + pending_path_ + ": " + std::strerror(errno));
    }
    // Older than anything kept since this daemon started.
    loaded_ = contents.changes.size();
    for (auto pending = contents.changes.rbegin(); pending != contents.changes.rend(); ++pending)
        kept_.push_front(std::move(*pending));
}

// Brings the queue in line with the database: changes numbered up to written are in it already and
// are dropped. Say written is 7, the file gave 6, 7 and 8, and two more were kept before the first
// opening: 6 and 7 go, 8 stays, the two become 9 and 10, and next_sequence_ is 11.
void daemon_record::number_kept(std::uint64_t written) noexcept {
    if (numbered_) {
        while (!kept_.empty() && kept_.front().sequence <= written) kept_.pop_front();
        // A number at or below written would make the change look written already, and the next
        // opening would drop it.
        if (next_sequence_ <= written) next_sequence_ = written + 1;
        return;
    }
    // Those loaded from the pending file carry the numbers they were
    // appended under; those kept before the record was first opened are
    // numbered after them, and the file made again with them all.
    while (loaded_ > 0 && kept_.front().sequence <= written) {
        kept_.pop_front();
        --loaded_;
    }
    std::uint64_t next = written + 1;
    for (std::size_t i = 0; i < loaded_; ++i) next = std::max(next, kept_[i].sequence + 1);
    // The file may hold the changes behind the loaded ones under the provisional numbers that keep
    // gave them, so it must be written afresh with the final ones.
    const bool renumbered = kept_.size() > loaded_;
    for (std::size_t i = loaded_; i < kept_.size(); ++i) kept_[i].sequence = next++;
    next_sequence_ = next;
    numbered_ = true;
    loaded_ = 0;
    if (renumbered) rewrite_pending();
}

// Writes the whole queue to a new file and renames it over the old one, so that a crash leaves
// either the old file or the new one, never a mixture.
void daemon_record::rewrite_pending() noexcept {
    const std::string temporary = pending_path_ + ".new";
    std::string bytes;
    for (const pending_change& pending : kept_) bytes += encode_pending(pending);
    owned_fd made(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!made.valid() || !write_all(made.get(), bytes) || fsync(made.get()) != 0 ||
        rename(temporary.c_str(), pending_path_.c_str()) != 0) {
        report(severity::error, "expdeployd: cannot write " + temporary + ": " + std::strerror(errno) +
                                    "; the changes kept are in memory only");
        unlink(temporary.c_str());
        return;
    }
    // The old descriptor still points to the file that lost its name; appends through it would
    // vanish with it.
    pending_.reset(::open(pending_path_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
}

// Sorts a failed write: false means the change can never be written and is dropped, true means the
// caller must keep it. Both callers reach it from a catch clause, when their transaction object is
// already gone, so db_ may be reset here.
bool daemon_record::write_failed(const sqlite::error& fault) noexcept {
    if (refused_for_good(fault.code())) {
        report(severity::error, "expdeployd: the record " + path_ + " refuses a change: " + fault.what() +
                                    "; it is left out");
        return false;
    }
    if (needs_reopening(fault.code())) {
        db_.reset();
        known_.reset();
    }
    report_kept(fault.what());
    return true;
}

// The one way into the record for all the note methods. It writes directly only when nothing is
// queued: a change may build on an earlier one, as an UPDATE does on its INSERT, so none may
// overtake the queue.
void daemon_record::change(record_change&& change) noexcept {
    if (db_ && kept_.empty()) {
        try {
            sqlite::transaction transaction(*db_);
            apply_change(*db_, change);
            transaction.commit();
            reported_ = false;
            changed();
            return;
        } catch (const sqlite::error& fault) {
            // A refused change ends here; otherwise control falls through to keep, as it does when
            // the queue is not empty.
            if (!write_failed(fault)) return;
        } catch (const std::exception& fault) {
            report_kept(fault.what());
        }
    } else if (!db_) {
        report_kept("it is not open");
    }
    keep(std::move(change));
}

// Numbers the change, appends it to the pending file and queues it. The number is used up even if
// the append fails, so numbers in the queue keep rising and write_kept can record progress as a
// single value.
void daemon_record::keep(record_change&& change) noexcept {
    pending_change pending{next_sequence_++, std::move(change)};
    if (pending_.valid()) {
        const std::string bytes = encode_pending(pending);
        // Whole and on disk before the call returns: a daemon stopped after
        // it writes the change at its next start.
        if (!write_all(pending_.get(), bytes) || fdatasync(pending_.get()) != 0)
            report(severity::error, "expdeployd: cannot append to " + pending_path_ + ": " + std::strerror(errno) +
                                        "; a change is kept in memory only");
    }
    kept_.push_back(std::move(pending));
    ++kept_since_report_;
    // The cached copy lacks this change; the next query builds it again.
    known_.reset();
    arm_retry();
}

// Applies the queue from the front and stops at the first change that must wait, so order is kept.
// Once the queue is empty, so is the pending file.
void daemon_record::write_kept() noexcept {
    if (!db_) return;
    struct stat st {};
    // The file can hold changes although the queue is empty, namely those number_kept dropped as
    // written; it still has to be emptied then.
    const bool file_holds_changes = pending_.valid() && fstat(pending_.get(), &st) == 0 && st.st_size > 0;
    if (kept_.empty() && !file_holds_changes) return;
    while (!kept_.empty()) {
        try {
            sqlite::transaction transaction(*db_);
            apply_change(*db_, kept_.front().change);
            // Committed together with the change itself. If the daemon stops after the commit of
            // number 8 but before the file is emptied, the next start reads 8 here and drops that
            // change instead of applying it twice.
            db_->prepare("UPDATE pending_written SET sequence = ?1")
                .bind(1, static_cast<std::int64_t>(kept_.front().sequence))
                .run();
            transaction.commit();
        } catch (const sqlite::error& fault) {
            if (write_failed(fault)) {
                arm_retry();
                return;
            }
        } catch (const std::exception& fault) {
            report_kept(fault.what());
            arm_retry();
            return;
        }
        // Reached after a commit and also after a refusal for good, so that one change the
        // database will not take cannot block those behind it.
        kept_.pop_front();
        known_.reset();
    }
    // The file is emptied only after the whole queue is committed. It was opened with O_APPEND, so
    // the next change lands at its new end.
    if (pending_.valid() && (ftruncate(pending_.get(), 0) != 0 || fdatasync(pending_.get()) != 0))
        report(severity::error, "expdeployd: cannot empty " + pending_path_ + ": " + std::strerror(errno) +
                                    "; what it holds is in the record and will not be written twice");
    if (kept_since_report_ != 0 || reported_)
        report(severity::info, "expdeployd: the record " + path_ + " is written again, the changes kept meanwhile in it");
    kept_since_report_ = 0;
    reported_ = false;
    changed();
}

// At most one retry is pending at a time. While the record cannot be opened, the next attempt
// comes from retry or from the next change kept.
void daemon_record::arm_retry() noexcept {
    if (loop_ == nullptr || retry_timer_) return;
    try {
        retry_timer_ = loop_->at(event_loop::clock::now() + retry_after, [this] {
            // Cleared first: write_kept may call arm_retry again, which does nothing while a timer
            // is set.
            retry_timer_.reset();
            if (!db_) open();
            write_kept();
        });
    } catch (const std::exception&) {
        // Retried at the next scan.
    }
}

// Later changes do not push the timer back: with changes at 0, 100 and 400 ms one copy is made at
// about 500 ms, so a steady stream cannot hold it off.
void daemon_record::changed() noexcept {
    behind_ = true;
    if (loop_ == nullptr || publish_timer_) return;
    try {
        publish_timer_ = loop_->at(event_loop::clock::now() + publish_after, [this] {
            publish_timer_.reset();
            publish();
        });
    } catch (const std::exception&) {
        // Published at the next scan.
    }
}

// Gives the connection that shows all the daemon knows: the database itself when nothing is
// queued, else a copy in memory with the queue applied. The pointer belongs to this object and
// holds only until the next change, write or reopening; null means no such state can be had now.
sqlite::connection* daemon_record::as_known() noexcept {
    if (!db_) return nullptr;
    if (kept_.empty()) return &*db_;
    if (known_) return &*known_;
    try {
        sqlite::connection copy(":memory:", sqlite::connection::access::read_write_create, 0);
        // The queued changes go into the copy only; applied to db_, they would be written outside
        // the order that pending_written tracks.
        db_->copy_into(copy);
        for (const pending_change& pending : kept_) {
            sqlite::transaction transaction(copy);
            apply_change(copy, pending.change);
            transaction.commit();
        }
        known_ = std::move(copy);
        return &*known_;
    } catch (const std::exception& fault) {
        report_kept(fault.what());
        return nullptr;
    }
}

// Replaces the tools' copy when something changed since the last one. It is built under a
// temporary name and renamed, so a tool opens either the old copy or the new one, whole; a tool
// that has the old one open keeps reading it.
void daemon_record::publish() noexcept {
    if (!behind_) return;
    sqlite::connection* source = as_known();
    if (source == nullptr) return;
    std::string error;
    const owned_fd folder = open_own_folder(state_dir_, folder_mode, error);
    const std::string temporary = state_file_path(state_dir_, published_temporary);
    try {
        if (!folder.valid()) throw std::runtime_error(error);
        // Private while it is written: nobody can hold it open for a lock.
        unlinkat(folder.get(), std::string(published_temporary).c_str(), 0);
        const owned_fd copy(openat(folder.get(), std::string(published_temporary).c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
        if (!copy.valid()) throw std::runtime_error("cannot create " + temporary + ": " + std::strerror(errno));
        // Writes into the empty file made above, so its private mode stays in force meanwhile.
        source->prepare("VACUUM INTO ?1").bind_text(1, temporary).run();
        // The mode is opened up and the content is on disk before the rename, so the name never
        // stands for a copy the tools cannot read.
        if (fsync(copy.get()) != 0 || fchmod(copy.get(), published_mode) != 0)
            throw std::runtime_error("cannot finish " + temporary + ": " + std::strerror(errno));
        if (renameat(folder.get(), std::string(published_temporary).c_str(), folder.get(),
                     std::string(PUBLISHED_RECORD_FILE_NAME).c_str()) != 0)
            throw std::runtime_error("cannot rename " + temporary + ": " + std::strerror(errno));
        // Cleared only now: after a failure it stays set and the next publish tries again.
        behind_ = false;
        publish_reported_ = false;
    } catch (const std::exception& fault) {
        if (folder.valid()) unlinkat(folder.get(), std::string(published_temporary).c_str(), 0);
        if (!publish_reported_)
            report(severity::error, "expdeployd: cannot publish the record's copy " + published_path_ + ": " +
                                        fault.what() + "; the tools see the record as it was");
        publish_reported_ = true;
    }
}

// Runs a query on the state from as_known. Nothing means the record could not be read, which
// callers must tell from an empty answer. A busy or locked database costs only this answer;
// corruption, or an exception that is not SQLite's, also drops the connection.
template <class Answer, class Work>
std::optional<Answer> daemon_record::ask(Work&& work) noexcept {
    sqlite::connection* known = as_known();
    if (known == nullptr) return std::nullopt;
    try {
        return work(*known);
    } catch (const sqlite::error& fault) {
        if (needs_reopening(fault.code())) go_offline("read", fault.what());
        return std::nullopt;
    } catch (const std::exception& fault) {
        go_offline("read", fault.what());
        return std::nullopt;
    }
}

// The id is chosen here and not by the database, so the caller has it at once even if the INSERT
// is only queued, and the later notes can refer to it. While no id is known yet, no_deployment is
// returned, and the note methods taking an id ignore it.
deployment_id daemon_record::begin_deployment(const deployment_start& start) noexcept {
    if (next_id_ == no_deployment) return no_deployment;
    // With changes queued, the database lacks the newest deployments and its highest id says
    // nothing new; next_id_ is already past them.
    if (db_ && kept_.empty()) {
        // Past any row that root's own writer may have added meanwhile.
        try {
            const deployment_id next = db_->query_integer("SELECT coalesce(max(id), 0) + 1 FROM deployment");
            if (next > next_id_) next_id_ = next;
        } catch (const std::exception&) {
            // The id known is as good: only the daemon adds deployments.
        }
    }
    const deployment_id id = next_id_++;
    record_change made;
    made.steps.push_back(
        {"INSERT INTO deployment (id, entry, device, inode, mtime_ns, exp_id, name, owner_uid, start, booked_end, "
         "log_path, began_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
         {sql_value::of(id), sql_value::of_bytes(start.entry), of_file(start.file.device), of_file(start.file.inode),
          sql_value::of(start.file.mtime_ns), sql_value::of(start.exp_id), sql_value::of_bytes(start.name),
          sql_value::of(start.owner_uid), sql_value::of(start.start), sql_value::of(start.booked_end),
          sql_value::of_bytes(start.log_path), sql_value::of(start.began)}});
    // In the same change as the deployment's own row, so both are committed or neither is.
    for (std::size_t position = 0; position < start.hosts.size(); ++position)
        made.steps.push_back({"INSERT INTO deployment_host (deployment_id, position, host) VALUES (?1, ?2, ?3)",
                              {sql_value::of(id), sql_value::of(static_cast<std::int64_t>(position)),
                               sql_value::of_bytes(start.hosts[position])}});
    change(std::move(made));
    return id;
}

void daemon_record::begin_compile(deployment_id id, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change({{{"INSERT INTO compile (deployment_id, began_at) VALUES (?1, ?2)", {sql_value::of(id), sql_value::of(when)}}}});
}

void daemon_record::end_compile(deployment_id id, const step_end& end) noexcept {
    if (id == no_deployment) return;
    change({{{"UPDATE compile SET ended_at = ?2, status = ?3, succeeded = ?4 WHERE deployment_id = ?1",
              {sql_value::of(id), sql_value::of(end.when), sql_value::of_bytes(end.status),
               sql_value::of(end.succeeded ? 1 : 0)}}}});
}

void daemon_record::begin_pushes(deployment_id id, std::span<const std::string> hosts, std::time_t when) noexcept {
    if (id == no_deployment) return;
    // Each INSERT sees the rows of those before it in the change: with three pushes recorded, two
    // new hosts get positions 3 and 4. Counting when the statement runs also holds for a change
    // applied later from the queue.
    record_change made;
    // Each push goes after those already begun, however many were.
    for (const std::string& host : hosts)
        made.steps.push_back({"INSERT INTO push (deployment_id, position, host, began_at) "
                              "VALUES (?1, (SELECT count(*) FROM push WHERE deployment_id = ?1), ?2, ?3)",
                              {sql_value::of(id), sql_value::of_bytes(host), sql_value::of(when)}});
    change(std::move(made));
}

void daemon_record::end_pushes(deployment_id id, std::span<const push_end> ends, std::time_t when) noexcept {
    if (id == no_deployment) return;
    record_change made;
    // Only a push still open is ended, so a host pushed to again under the same deployment keeps
    // the result of its earlier push.
    for (const push_end& end : ends)
        made.steps.push_back({"UPDATE push SET ended_at = ?3, status = ?4, result = ?5 "
                              "WHERE deployment_id = ?1 AND host = ?2 AND ended_at IS NULL",
                              {sql_value::of(id), sql_value::of_bytes(end.host), sql_value::of(when),
                               sql_value::of_bytes(end.status), sql_value::of_text(push_result_word(end.result))}});
    change(std::move(made));
}

void daemon_record::note_inventory(deployment_id id, std::string_view path, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change({{{"INSERT INTO inventory (deployment_id, path, written_at) VALUES (?1, ?2, ?3)",
              {sql_value::of(id), sql_value::of_bytes(path), sql_value::of(when)}}}});
}

void daemon_record::note_playbook_started(deployment_id id, const playbook_start& start) noexcept {
    if (id == no_deployment) return;
    // The deployment counts as ended when its playbook starts; both rows change in one
    // transaction. An empty cgroup is stored as NULL.
    change({{{"INSERT INTO playbook (deployment_id, pid, start_ticks, started_at, cgroup) VALUES (?1, ?2, ?3, ?4, ?5)",
              {sql_value::of(id), sql_value::of(start.pid), sql_value::of(as_integer(start.start_ticks)),
               sql_value::of(start.when), start.cgroup.empty() ? sql_value::none() : sql_value::of_bytes(start.cgroup)}},
             {"UPDATE deployment SET ended_at = ?2 WHERE id = ?1", {sql_value::of(id), sql_value::of(start.when)}}}});
}

void daemon_record::note_playbook_scopes(deployment_id id, std::string_view scopes) noexcept {
    if (id == no_deployment) return;
    change({{{"UPDATE playbook SET session_scopes = ?2 WHERE deployment_id = ?1",
              {sql_value::of(id), sql_value::of_bytes(scopes)}}}});
}

// Takes back note_playbook_started: the playbook's row goes, so running_playbooks no longer lists
// it, and the deployment's end is overwritten with when and the reason.
void daemon_record::abandon_playbook_start(deployment_id id, std::string_view why, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change({{{"DELETE FROM playbook WHERE deployment_id = ?1", {sql_value::of(id)}},
             {"UPDATE deployment SET ended_at = ?2, no_playbook_reason = ?3 WHERE id = ?1",
              {sql_value::of(id), sql_value::of(when), sql_value::of_bytes(why)}}}});
}

// The first end recorded wins, because the UPDATE takes only a row whose how is still NULL;
// reconcile_playbooks or a repeated note cannot overwrite it.
void daemon_record::note_playbook_ended(deployment_id id, const playbook_end& end) noexcept {
    if (id == no_deployment) return;
    record_change made{{{"UPDATE playbook SET ended_at = ?2, wait_status = ?3, how = ?4, cancelled_by = ?5 "
                         "WHERE deployment_id = ?1 AND how IS NULL",
                         {sql_value::of(id), sql_value::of(end.when), optional_value(end.wait_status),
                          sql_value::of_text(playbook_end_word(end.how)), optional_value(end.cancelled_by)}}}};
    // Only with the end that this very change writes: an end already recorded keeps its rows.
    for (std::size_t i = 0; i < end.hosts.size(); ++i) {
        const playbook_host& host = end.hosts[i];
        // changes() counts the rows of the statement just before. After an UPDATE that hit its row
        // it is 1, and each INSERT adding one row keeps it at 1; after an UPDATE that hit none,
        // the first INSERT adds nothing and so do the rest. No other writing statement may come
        // between them.
        made.steps.push_back(
            {"INSERT INTO playbook_host (deployment_id, position, host, ok, changed, failed, unreachable, skipped, "
             "failed_task, message) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 WHERE changes() = 1",
             {sql_value::of(id), sql_value::of(static_cast<std::int64_t>(i)), sql_value::of_bytes(host.host),
              sql_value::of(host.ok), sql_value::of(host.changed), sql_value::of(host.failed),
              sql_value::of(host.unreachable), sql_value::of(host.skipped), sql_value::of_bytes(host.failed_task),
              sql_value::of_bytes(host.message)}});
    }
    change(std::move(made));
}

void daemon_record::end_without_playbook(deployment_id id, std::string_view why, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change({{{"UPDATE deployment SET ended_at = ?2, no_playbook_reason = ?3 WHERE id = ?1",
              {sql_value::of(id), sql_value::of(when), sql_value::of_bytes(why)}}}});
}

// cancelled_by is what sets this apart from end_without_playbook: unrenamed finds a cancelled
// deployment although it has no playbook.
void daemon_record::end_cancelled(deployment_id id, uid_t by, std::string_view why, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change({{{"UPDATE deployment SET ended_at = ?2, no_playbook_reason = ?3, cancelled_by = ?4 WHERE id = ?1",
              {sql_value::of(id), sql_value::of(when), sql_value::of_bytes(why),
               sql_value::of(static_cast<std::int64_t>(by))}}}});
}

// Sets rename_result, which is NULL until one of the two rename notes is written; unrenamed then
// stops listing the deployment.
void daemon_record::note_rename_done(deployment_id id, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change({{{"UPDATE deployment SET rename_result = 'done', renamed_at = ?2 WHERE id = ?1",
              {sql_value::of(id), sql_value::of(when)}}}});
}

void daemon_record::note_rename_failed(deployment_id id, std::string_view error, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change({{{"UPDATE deployment SET rename_result = 'failed', rename_error = ?3, renamed_at = ?2 WHERE id = ?1",
              {sql_value::of(id), sql_value::of(when), sql_value::of_bytes(error)}}}});
}

// Needs no deployment id, since the description never became a deployment. A missing exp_id or
// name is stored as NULL.
void daemon_record::note_withdrawal(const withdrawal& withdrawn) noexcept {
    change({{{"INSERT INTO withdrawal (entry, device, inode, mtime_ns, exp_id, name, owner_uid, by_uid, withdrawn_at, "
              "moved_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
              {sql_value::of_bytes(withdrawn.entry), of_file(withdrawn.file.device), of_file(withdrawn.file.inode),
               sql_value::of(withdrawn.file.mtime_ns), optional_value(withdrawn.exp_id),
               withdrawn.name ? sql_value::of_bytes(*withdrawn.name) : sql_value::none(),
               sql_value::of(withdrawn.owner_uid), sql_value::of(withdrawn.by_uid), sql_value::of(withdrawn.when),
               sql_value::of_bytes(withdrawn.moved_to)}}}});
}

void daemon_record::note_refusal(const refusal_note& refusal) noexcept {
    record_change made;
    // The database picks this id, which is looked up when the messages are inserted; a queued
    // change cannot know it beforehand.
    made.steps.push_back({"INSERT INTO refusal (entry, device, inode, size, mtime_ns, reported_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          {sql_value::of_bytes(refusal.entry), of_file(refusal.file.device), of_file(refusal.file.inode),
                           sql_value::of(refusal.size), sql_value::of(refusal.file.mtime_ns), sql_value::of(refusal.when)}});
    // The refusal's row is the newest: it was inserted in this same change.
    for (std::size_t position = 0; position < refusal.messages.size(); ++position)
        made.steps.push_back({"INSERT INTO refusal_message (refusal_id, position, message) "
                              "VALUES ((SELECT max(id) FROM refusal), ?1, ?2)",
                              {sql_value::of(static_cast<std::int64_t>(position)),
                               sql_value::of_bytes(refusal.messages[position])}});
    change(std::move(made));
}

void daemon_record::note_drain(const node_drain& drain) noexcept {
    change({{{"INSERT INTO node_drain (host, reason, drained_by, drained_at) VALUES (?1, ?2, ?3, ?4)",
              {sql_value::of_bytes(drain.host), sql_value::of_bytes(drain.reason), optional_value(drain.by),
               sql_value::of(drain.since)}}}});
}

// Closes only the drain still open, so earlier ones keep their own resume. A host that is not
// drained matches no row, which is no error.
void daemon_record::note_resume(std::string_view host, uid_t by, std::time_t when) noexcept {
    change({{{"UPDATE node_drain SET resumed_by = ?2, resumed_at = ?3 WHERE host = ?1 AND resumed_at IS NULL",
              {sql_value::of_bytes(host), sql_value::of(by), sql_value::of(when)}}}});
}

std::optional<std::vector<node_drain>> daemon_record::drained_nodes() noexcept {
    return ask<std::vector<node_drain>>([](sqlite::connection& db) { return drained_nodes_in(db); });
}

std::optional<std::vector<host_push>> daemon_record::recent_pushes(std::string_view host, int limit) noexcept {
    return ask<std::vector<host_push>>([&](sqlite::connection& db) { return recent_pushes_in(db, host, limit); });
}

// Lists the playbooks without a recorded end, oldest first. Hosts are left empty in the first pass
// and filled by a second statement, as a join would repeat each playbook once per host.
std::optional<std::vector<recorded_playbook>> daemon_record::running_playbooks() noexcept {
    return ask<std::vector<recorded_playbook>>([](sqlite::connection& db) {
        sqlite::statement query = db.prepare(
            "SELECT d.id, d.exp_id, d.name, d.entry, p.pid, p.start_ticks, d.booked_end, d.log_path, d.owner_uid, "
            "p.started_at, d.start, d.device, d.inode, d.mtime_ns, p.cgroup, p.session_scopes FROM playbook p "
            "JOIN deployment d ON d.id = p.deployment_id "
            "WHERE p.how IS NULL ORDER BY p.started_at, d.id");
        std::vector<recorded_playbook> running;
        while (query.step())
            running.push_back({query.integer(0), static_cast<std::int32_t>(query.integer(1)), query.bytes(2),
                               query.bytes(3), static_cast<pid_t>(query.integer(4)),
                               static_cast<std::uint64_t>(query.integer(5)), query.integer(6), query.bytes(7),
                               static_cast<uid_t>(query.integer(8)), query.integer(9), {}, query.integer(10),
                               {static_cast<std::uint64_t>(query.integer(11)),
                                static_cast<std::uint64_t>(query.integer(12)), query.integer(13)},
                               query.bytes(14), query.bytes(15)});
        sqlite::statement hosts =
            db.prepare("SELECT host FROM deployment_host WHERE deployment_id = ?1 ORDER BY position");
        for (recorded_playbook& playbook : running) {
            hosts.bind(1, playbook.id);
            while (hosts.step()) playbook.hosts.push_back(hosts.bytes(0));
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            hosts.reset();
        }
        return running;
    });
}

std::optional<bool> daemon_record::rename_failed(const description_file& file) noexcept {
    return ask<bool>([&](sqlite::connection& db) {
        sqlite::statement query = db.prepare(
            "SELECT EXISTS (SELECT 1 FROM deployment WHERE device = ?1 AND inode = ?2 AND mtime_ns = ?3 "
            "AND rename_result = 'failed')");
        // SELECT EXISTS yields exactly one row, so the result of step needs no check. The
        // modification time is part of the key, so a file edited since no longer matches.
        query.bind(1, as_integer(file.device)).bind(2, as_integer(file.inode)).bind(3, file.mtime_ns).step();
        return query.integer(0) != 0;
    });
}

// The outer optional is empty when the record cannot be read, the inner one when no deployment
// fits. A deployment fits if its rename failed, or if none was noted yet although it was cancelled
// or has a playbook row; the highest id wins.
std::optional<std::optional<unrenamed_deployment>> daemon_record::unrenamed(const description_file& file) noexcept {
    return ask<std::optional<unrenamed_deployment>>([&](sqlite::connection& db) -> std::optional<unrenamed_deployment> {
        sqlite::statement query = db.prepare(
            "SELECT d.id, d.rename_result, d.cancelled_by IS NOT NULL FROM deployment d WHERE d.device = ?1 AND d.inode = ?2 AND d.mtime_ns = ?3 "
            "AND (d.rename_result = 'failed' OR (d.rename_result IS NULL AND (d.cancelled_by IS NOT NULL OR EXISTS "
            "(SELECT 1 FROM playbook p WHERE p.deployment_id = d.id)))) ORDER BY d.id DESC LIMIT 1");
        query.bind(1, as_integer(file.device)).bind(2, as_integer(file.inode)).bind(3, file.mtime_ns);
        if (!query.step()) return std::nullopt;
        return unrenamed_deployment{query.integer(0), query.bytes(1) == "failed", query.integer(2) != 0};
    });
}

}  // namespace expdeployd

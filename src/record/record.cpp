#include "record/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "base/folder.hpp"
#include "base/owned_fd.hpp"
#include "base/report.hpp"
#include "record/path.hpp"
#include "record/schema.hpp"

namespace expdeployd {

namespace {

constexpr mode_t folder_mode = 0755;
constexpr mode_t file_mode = 0644;

// Long enough for a tool's read to finish; a reader that holds its lock
// longer takes the record offline until the next scan, never the bed.
constexpr int writer_busy_ms = 2000;

constexpr std::string_view journal_modes[] = {"delete", "truncate", "persist"};

std::int64_t as_integer(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Creates the database file in folder when it is missing, with its mode
// whatever the umask; an existing one must be a file of the daemon's that
// nobody else can write. What is wrong, or nothing.
std::optional<std::string> database_file_fault(int folder) {
    const std::string name(RECORD_FILE_NAME);
    const owned_fd created(openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (created.valid()) {
        if (fchmod(created.get(), file_mode) != 0) return std::string("cannot set its mode: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (errno != EEXIST) return std::string("cannot create it: ") + std::strerror(errno);
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::string("cannot look at it: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link; refused");
    if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file; refused");
    if (st.st_uid != geteuid())
        return "it belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(geteuid()) + "; refused";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("others can write it; refused");
    return std::nullopt;
}

bool folder_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

template <class Number>
void bind_optional(sqlite::statement& statement, int index, const std::optional<Number>& value) {
    if (value) {
        statement.bind(index, static_cast<std::int64_t>(*value));
    } else {
        statement.bind_null(index);
    }
}

}  // namespace

daemon_record::daemon_record(std::string state_dir, std::string_view journal_mode)
    : state_dir_(std::move(state_dir)), path_(record_path(state_dir_)), journal_mode_(journal_mode) {
    open();
}

void daemon_record::retry() noexcept {
    if (!db_) open();
}

void daemon_record::go_offline(std::string_view what, std::string_view reason) noexcept {
    db_.reset();
    if (reported_) return;
    reported_ = true;
    report(severity::error, "expdeployd: cannot " + std::string(what) + " the record " + path_ + ": " +
                                std::string(reason) + "; the daemon goes on without it");
}

void daemon_record::open() noexcept {
    try {
        bool known_mode = false;
        for (std::string_view mode : journal_modes) known_mode = known_mode || mode == journal_mode_;
        if (!known_mode) return go_offline("open", "no journal mode " + journal_mode_);

        const bool existed = folder_exists(state_dir_);
        std::string error;
        const owned_fd folder = open_own_folder(state_dir_, folder_mode, error);
        if (!folder.valid()) return go_offline("open", error);
        if (!existed && fchmod(folder.get(), folder_mode) != 0)
            return go_offline("open", "cannot set the mode of " + state_dir_ + ": " + std::strerror(errno));
        if (const auto fault = database_file_fault(folder.get())) return go_offline("open", *fault);

        sqlite::connection db(path_, sqlite::connection::access::read_write_create, writer_busy_ms);
        // Before anything that could write: a newer daemon's record is left as it is.
        const int version = schema_version(db);
        if (version > current_schema_version())
            return go_offline("open", "its schema version " + std::to_string(version) + " is newer than this daemon's " +
                                          std::to_string(current_schema_version()) + "; left as it is");
        const std::string mode = db.query_bytes("PRAGMA journal_mode = " + journal_mode_);
        if (mode != journal_mode_) return go_offline("open", "its journal mode stays " + mode);
        db.execute("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON");
        upgrade_schema(db);
        db_ = std::move(db);
    } catch (const std::exception& fault) {
        go_offline("open", fault.what());
    }
}

template <class Work>
void daemon_record::change(Work&& work) noexcept {
    if (!db_) return;
    try {
        sqlite::transaction change(*db_);
        work(*db_);
        change.commit();
        reported_ = false;
    } catch (const std::exception& fault) {
        go_offline("write", fault.what());
    }
}

template <class Answer, class Work>
std::optional<Answer> daemon_record::ask(Work&& work) noexcept {
    if (!db_) return std::nullopt;
    try {
        return work(*db_);
    } catch (const std::exception& fault) {
        go_offline("read", fault.what());
        return std::nullopt;
    }
}

deployment_id daemon_record::begin_deployment(const deployment_start& start) noexcept {
    deployment_id id = no_deployment;
    change([&](sqlite::connection& db) {
        sqlite::statement insert = db.prepare(
            "INSERT INTO deployment (entry, device, inode, mtime_ns, exp_id, name, owner_uid, start, booked_end, "
            "log_path, began_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        insert.bind_bytes(1, start.entry)
            .bind(2, as_integer(start.file.device))
            .bind(3, as_integer(start.file.inode))
            .bind(4, start.file.mtime_ns)
            .bind(5, start.exp_id)
            .bind_bytes(6, start.name)
            .bind(7, start.owner_uid)
            .bind(8, start.start)
            .bind(9, start.booked_end)
            .bind_bytes(10, start.log_path)
            .bind(11, start.began)
            .run();
        id = db.last_insert_id();
        sqlite::statement host =
            db.prepare("INSERT INTO deployment_host (deployment_id, position, host) VALUES (?1, ?2, ?3)");
        for (std::size_t position = 0; position < start.hosts.size(); ++position) {
            host.bind(1, id).bind(2, static_cast<std::int64_t>(position)).bind_bytes(3, start.hosts[position]).run();
            host.reset();
        }
    });
    return online() ? id : no_deployment;
}

void daemon_record::begin_compile(deployment_id id, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        db.prepare("INSERT INTO compile (deployment_id, began_at) VALUES (?1, ?2)").bind(1, id).bind(2, when).run();
    });
}

void daemon_record::end_compile(deployment_id id, const step_end& end) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        db.prepare("UPDATE compile SET ended_at = ?2, status = ?3, succeeded = ?4 WHERE deployment_id = ?1")
            .bind(1, id)
            .bind(2, end.when)
            .bind_bytes(3, end.status)
            .bind(4, end.succeeded ? 1 : 0)
            .run();
    });
}

void daemon_record::begin_pushes(deployment_id id, std::span<const std::string> hosts, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        sqlite::statement count = db.prepare("SELECT count(*) FROM push WHERE deployment_id = ?1");
        count.bind(1, id).step();
        const std::int64_t first = count.integer(0);
        sqlite::statement insert =
            db.prepare("INSERT INTO push (deployment_id, position, host, began_at) VALUES (?1, ?2, ?3, ?4)");
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            insert.bind(1, id).bind(2, first + static_cast<std::int64_t>(i)).bind_bytes(3, hosts[i]).bind(4, when).run();
            insert.reset();
        }
    });
}

void daemon_record::end_pushes(deployment_id id, std::span<const push_end> ends, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        sqlite::statement update = db.prepare(
            "UPDATE push SET ended_at = ?3, status = ?4, result = ?5 "
            "WHERE deployment_id = ?1 AND host = ?2 AND ended_at IS NULL");
        for (const push_end& end : ends) {
            update.bind(1, id)
                .bind_bytes(2, end.host)
                .bind(3, when)
                .bind_bytes(4, end.status)
                .bind_text(5, push_result_word(end.result))
                .run();
            update.reset();
        }
    });
}

void daemon_record::note_inventory(deployment_id id, std::string_view path, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        db.prepare("INSERT INTO inventory (deployment_id, path, written_at) VALUES (?1, ?2, ?3)")
            .bind(1, id)
            .bind_bytes(2, path)
            .bind(3, when)
            .run();
    });
}

void daemon_record::note_playbook_started(deployment_id id, const playbook_start& start) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        sqlite::statement insert = db.prepare(
            "INSERT INTO playbook (deployment_id, pid, start_ticks, started_at, cgroup) VALUES (?1, ?2, ?3, ?4, ?5)");
        insert.bind(1, id).bind(2, start.pid).bind(3, as_integer(start.start_ticks)).bind(4, start.when);
        if (!start.cgroup.empty()) insert.bind_bytes(5, start.cgroup);
        insert.run();
        db.prepare("UPDATE deployment SET ended_at = ?2 WHERE id = ?1").bind(1, id).bind(2, start.when).run();
    });
}

void daemon_record::abandon_playbook_start(deployment_id id, std::string_view why, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        db.prepare("DELETE FROM playbook WHERE deployment_id = ?1").bind(1, id).run();
        db.prepare("UPDATE deployment SET ended_at = ?2, no_playbook_reason = ?3 WHERE id = ?1")
            .bind(1, id)
            .bind(2, when)
            .bind_bytes(3, why)
            .run();
    });
}

void daemon_record::note_playbook_ended(deployment_id id, const playbook_end& end) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        sqlite::statement update = db.prepare(
            "UPDATE playbook SET ended_at = ?2, wait_status = ?3, how = ?4, cancelled_by = ?5 "
            "WHERE deployment_id = ?1 AND how IS NULL");
        update.bind(1, id).bind(2, end.when);
        bind_optional(update, 3, end.wait_status);
        update.bind_text(4, playbook_end_word(end.how));
        bind_optional(update, 5, end.cancelled_by);
        update.run();
    });
}

void daemon_record::end_without_playbook(deployment_id id, std::string_view why, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        db.prepare("UPDATE deployment SET ended_at = ?2, no_playbook_reason = ?3 WHERE id = ?1")
            .bind(1, id)
            .bind(2, when)
            .bind_bytes(3, why)
            .run();
    });
}

void daemon_record::note_rename_done(deployment_id id, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        db.prepare("UPDATE deployment SET rename_result = 'done', renamed_at = ?2 WHERE id = ?1")
            .bind(1, id)
            .bind(2, when)
            .run();
    });
}

void daemon_record::note_rename_failed(deployment_id id, std::string_view error, std::time_t when) noexcept {
    if (id == no_deployment) return;
    change([&](sqlite::connection& db) {
        db.prepare("UPDATE deployment SET rename_result = 'failed', rename_error = ?3, renamed_at = ?2 WHERE id = ?1")
            .bind(1, id)
            .bind(2, when)
            .bind_bytes(3, error)
            .run();
    });
}

void daemon_record::note_withdrawal(const withdrawal& withdrawn) noexcept {
    change([&](sqlite::connection& db) {
        sqlite::statement insert = db.prepare(
            "INSERT INTO withdrawal (entry, device, inode, mtime_ns, exp_id, name, owner_uid, by_uid, withdrawn_at, "
            "moved_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        insert.bind_bytes(1, withdrawn.entry)
            .bind(2, as_integer(withdrawn.file.device))
            .bind(3, as_integer(withdrawn.file.inode))
            .bind(4, withdrawn.file.mtime_ns);
        bind_optional(insert, 5, withdrawn.exp_id);
        if (withdrawn.name) {
            insert.bind_bytes(6, *withdrawn.name);
        } else {
            insert.bind_null(6);
        }
        insert.bind(7, withdrawn.owner_uid).bind(8, withdrawn.by_uid).bind(9, withdrawn.when);
        insert.bind_bytes(10, withdrawn.moved_to).run();
    });
}

void daemon_record::note_refusal(const refusal_note& refusal) noexcept {
    change([&](sqlite::connection& db) {
        db.prepare(
              "INSERT INTO refusal (entry, device, inode, size, mtime_ns, reported_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
            .bind_bytes(1, refusal.entry)
            .bind(2, as_integer(refusal.file.device))
            .bind(3, as_integer(refusal.file.inode))
            .bind(4, refusal.size)
            .bind(5, refusal.file.mtime_ns)
            .bind(6, refusal.when)
            .run();
        const std::int64_t id = db.last_insert_id();
        sqlite::statement message =
            db.prepare("INSERT INTO refusal_message (refusal_id, position, message) VALUES (?1, ?2, ?3)");
        for (std::size_t position = 0; position < refusal.messages.size(); ++position) {
            message.bind(1, id).bind(2, static_cast<std::int64_t>(position)).bind_bytes(3, refusal.messages[position]).run();
            message.reset();
        }
    });
}

std::optional<std::vector<recorded_playbook>> daemon_record::running_playbooks() noexcept {
    return ask<std::vector<recorded_playbook>>([](sqlite::connection& db) {
        sqlite::statement query = db.prepare(
            "SELECT d.id, d.exp_id, d.name, d.entry, p.pid, p.start_ticks, d.booked_end, d.log_path, d.owner_uid, "
            "p.started_at, d.start, p.cgroup FROM playbook p JOIN deployment d ON d.id = p.deployment_id "
            "WHERE p.how IS NULL ORDER BY p.started_at, d.id");
        std::vector<recorded_playbook> running;
        while (query.step())
            running.push_back({query.integer(0), static_cast<std::int32_t>(query.integer(1)), query.bytes(2),
                               query.bytes(3), static_cast<pid_t>(query.integer(4)),
                               static_cast<std::uint64_t>(query.integer(5)), query.integer(6), query.bytes(7),
                               static_cast<uid_t>(query.integer(8)), query.integer(9), {}, query.integer(10),
                               query.bytes(11)});
        sqlite::statement hosts =
            db.prepare("SELECT host FROM deployment_host WHERE deployment_id = ?1 ORDER BY position");
        for (recorded_playbook& playbook : running) {
            hosts.bind(1, playbook.id);
            while (hosts.step()) playbook.hosts.push_back(hosts.bytes(0));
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
        query.bind(1, as_integer(file.device)).bind(2, as_integer(file.inode)).bind(3, file.mtime_ns).step();
        return query.integer(0) != 0;
    });
}

std::optional<std::optional<unrenamed_deployment>> daemon_record::unrenamed(const description_file& file) noexcept {
    return ask<std::optional<unrenamed_deployment>>([&](sqlite::connection& db) -> std::optional<unrenamed_deployment> {
        sqlite::statement query = db.prepare(
            "SELECT d.id, d.rename_result FROM deployment d WHERE d.device = ?1 AND d.inode = ?2 AND d.mtime_ns = ?3 "
            "AND (d.rename_result = 'failed' OR (d.rename_result IS NULL AND EXISTS "
            "(SELECT 1 FROM playbook p WHERE p.deployment_id = d.id))) ORDER BY d.id DESC LIMIT 1");
        query.bind(1, as_integer(file.device)).bind(2, as_integer(file.inode)).bind(3, file.mtime_ns);
        if (!query.step()) return std::nullopt;
        return unrenamed_deployment{query.integer(0), query.bytes(1) == "failed"};
    });
}

std::optional<bool> daemon_record::exp_running(std::int32_t exp_id) noexcept {
    return ask<bool>([&](sqlite::connection& db) {
        sqlite::statement query = db.prepare(
            "SELECT EXISTS (SELECT 1 FROM playbook p JOIN deployment d ON d.id = p.deployment_id "
            "WHERE p.how IS NULL AND d.exp_id = ?1)");
        query.bind(1, exp_id).step();
        return query.integer(0) != 0;
    });
}

}  // namespace expdeployd

/*
 * Answers the tools' questions from a read-only connection to the record or to its published copy.
 * The constructor settles which file to read and whether it can be read, and leaves that in
 * state_, error_ and db_. Each query then goes through ask, which handles a missing or unreadable
 * record in one place, so the query bodies deal only with SQL. Deployments take the longest path:
 * a deployment_filter picks the rows, and deployment_loader reads one table after another and
 * joins the rows to their deployment in memory.
 */
#include "record/reader.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "record/node_rows.hpp"
#include "record/path.hpp"
#include "record/schema.hpp"

namespace expdeployd {

namespace {

// A tool waits this long for the daemon to finish a commit.
constexpr int reader_busy_ms = 5000;

// Which deployments a query takes: a condition on the deployment table and
// the values of its parameters, in order.
struct deployment_filter {
    // Only a view: the text must outlive the filter, as the string literals used below do. It is
    // pasted into the SQL, so values that vary belong in values and are bound.
    std::string_view where;
    std::vector<std::int64_t> values;
};

// Keeps NULL apart from 0, which a plain read of the column could not promise.
std::optional<std::int64_t> optional_integer(const sqlite::statement& row, int column) {
    if (row.is_null(column)) return std::nullopt;
    return row.integer(column);
}

std::optional<std::string> optional_bytes(const sqlite::statement& row, int column) {
    if (row.is_null(column)) return std::nullopt;
    return row.bytes(column);
}

// A read-only connection cannot roll back a journal left by an interrupted write, so SQLite
// refuses the file with this code; the plain message would not tell the user that the daemon puts
// it right.
std::string reason_of(const sqlite::error& fault) {
    if (fault.code() == SQLITE_READONLY_ROLLBACK)
        return "it was left in the middle of a change, which the daemon undoes when it next opens it";
    return fault.what();
}

// Builds the views of the chosen deployments with one query per table instead of one per
// deployment. load may be called once: it moves views_ out, while index_ still holds the old
// positions.
class deployment_loader {
public:
    deployment_loader(sqlite::connection& db, const deployment_filter& filter) : db_(db), filter_(filter) {}

    std::vector<deployment_view> load() {
        // Held until load returns, so that all the queries see one state of the record; without it
        // a commit between two of them could show, say, a playbook's hosts without its end.
        const sqlite::snapshot same_state(db_);
        // Must come first: it fills views_ and index_, through which the later loaders find their
        // deployment. Likewise load_playbooks must run before load_playbook_hosts, which adds to
        // the end that the former sets.
        load_deployments();
        load_hosts();
        load_compiles();
        load_pushes();
        load_inventories();
        load_playbooks();
        load_playbook_hosts();
        return std::move(views_);
    }

private:
    sqlite::statement query(const std::string& sql) {
        sqlite::statement statement = db_.prepare(sql);
        // SQLite counts parameters from 1, so values[0] binds ?1. The same values serve every
        // loader, since steps repeats the filter's condition in its subquery.
        for (std::size_t i = 0; i < filter_.values.size(); ++i) statement.bind(static_cast<int>(i + 1), filter_.values[i]);
        return statement;
    }

    // The rows of a table of steps that belong to the chosen deployments.
    sqlite::statement steps(std::string_view columns, std::string_view table, std::string_view order = "") {
        // deployment_id is put in front of the asked columns, so the first name in columns is
        // column 1 of the row and view_of can rely on column 0.
        return query("SELECT deployment_id, " + std::string(columns) + " FROM " + std::string(table) +
                     " WHERE deployment_id IN (SELECT id FROM deployment WHERE " + std::string(filter_.where) + ")" +
                     std::string(order));
    }

    deployment_view* view_of(const sqlite::statement& row) {
        // Null means that the row's deployment is not among those loaded; callers skip such a row.
        // The pointer is good only while views_ does not grow, which holds once load_deployments
        // is done.
        const auto found = index_.find(row.integer(0));
        return found == index_.end() ? nullptr : &views_[found->second];
    }

    void load_deployments() {
        sqlite::statement row = query(
            "SELECT id, entry, device, inode, mtime_ns, exp_id, name, owner_uid, start, booked_end, log_path, "
            "began_at, ended_at, no_playbook_reason, rename_result, rename_error, renamed_at, cancelled_by FROM deployment "
            "WHERE " +
            std::string(filter_.where) + " ORDER BY began_at DESC, id DESC");
        while (row.step()) {
            deployment_view view;
            view.id = row.integer(0);
            view.started.entry = row.bytes(1);
            // Device and inode are unsigned but stored as signed 64-bit integers; the cast gives
            // back the same bits, so a stored -1 reads as 18446744073709551615.
            view.started.file = {static_cast<std::uint64_t>(row.integer(2)), static_cast<std::uint64_t>(row.integer(3)),
                                 row.integer(4)};
            view.started.exp_id = static_cast<std::int32_t>(row.integer(5));
            view.started.name = row.bytes(6);
            view.started.owner_uid = static_cast<uid_t>(row.integer(7));
            view.started.start = row.integer(8);
            view.booked_end = row.integer(9);
            view.started.booked_end = view.booked_end;
            view.started.log_path = row.bytes(10);
            // With a beginning at 1000 and a booked end at 4600 the duration is 3600.
            view.started.began = row.integer(11);
            // The booking counts from when the deployment began.
            view.started.duration_seconds = view.booked_end - view.started.began;
            view.ended = optional_integer(row, 12);
            view.no_playbook_reason = optional_bytes(row, 13);
            const std::string rename = row.bytes(14);
            // Whatever is neither of the two words counts as pending, which covers a deployment
            // whose rename has not been noted yet.
            view.rename = rename == "done" ? rename_state::done : rename == "failed" ? rename_state::failed : rename_state::pending;
            view.rename_error = optional_bytes(row, 15);
            view.renamed = optional_integer(row, 16);
            if (const std::optional<std::int64_t> by = optional_integer(row, 17)) view.cancelled_by = static_cast<uid_t>(*by);
            // The size before push_back is the position the view is about to take. index_ keeps
            // positions and not pointers because views_ may move its elements as it grows.
            index_.emplace(view.id, views_.size());
            views_.push_back(std::move(view));
        }
    }

    void load_hosts() {
        sqlite::statement row = steps("host", "deployment_host", " ORDER BY deployment_id, position");
        while (row.step())
            if (deployment_view* view = view_of(row)) view->started.hosts.push_back(row.bytes(1));
    }

    void load_compiles() {
        sqlite::statement row = steps("began_at, ended_at, status, succeeded", "compile");
        while (row.step()) {
            deployment_view* view = view_of(row);
            if (view == nullptr) continue;
            compile_step compile{row.integer(1), std::nullopt};
            // The end is set as a whole or not at all: ended_at being NULL means the compile still
            // runs or was never finished, and then status and succeeded are not looked at.
            if (!row.is_null(2)) compile.end = step_end{row.bytes(3), row.integer(4) != 0, row.integer(2)};
            view->compile = std::move(compile);
        }
    }

    void load_pushes() {
        sqlite::statement row = steps("host, began_at, ended_at, status, result", "push", " ORDER BY deployment_id, position");
        while (row.step()) {
            deployment_view* view = view_of(row);
            if (view == nullptr) continue;
            view->pushes.push_back({row.bytes(1), row.integer(2), optional_integer(row, 3), optional_bytes(row, 4),
                                    row.is_null(5) ? std::nullopt : push_result_of(row.bytes(5))});
        }
    }

    void load_inventories() {
        sqlite::statement row = steps("path, written_at", "inventory");
        while (row.step())
            if (deployment_view* view = view_of(row)) view->inventory = inventory_step{row.bytes(1), row.integer(2)};
    }

    void load_playbooks() {
        sqlite::statement row = steps("pid, start_ticks, started_at, ended_at, wait_status, how, cancelled_by, cgroup, session_scopes",
                                       "playbook");
        while (row.step()) {
            deployment_view* view = view_of(row);
            if (view == nullptr) continue;
            // The braces follow the order of the fields of the start, not of the columns: cgroup
            // and session_scopes are columns 8 and 9, and NULL in either becomes an empty string.
            playbook_step playbook{{static_cast<pid_t>(row.integer(1)), static_cast<std::uint64_t>(row.integer(2)),
                                    row.integer(3), optional_bytes(row, 8).value_or(""),
                                    optional_bytes(row, 9).value_or("")},
                                   std::nullopt};
            // how decides whether there is an end, as it does for the daemon's running_playbooks.
            // wait_status may be NULL even then, when the status was unknown, and a word that
            // playbook_end_of does not know is taken as a plain end.
            if (!row.is_null(6)) {
                const std::optional<std::int64_t> status = optional_integer(row, 5);
                const std::optional<std::int64_t> by = optional_integer(row, 7);
                playbook.end = playbook_end{status ? std::optional<int>(static_cast<int>(*status)) : std::nullopt,
                                            row.integer(4),
                                            playbook_end_of(row.bytes(6)).value_or(playbook_end_kind::ended),
                                            by ? std::optional<uid_t>(static_cast<uid_t>(*by)) : std::nullopt};
            }
            view->playbook = std::move(playbook);
        }
    }

    void load_playbook_hosts() {
        sqlite::statement row = steps("host, ok, changed, failed, unreachable, skipped, failed_task, message",
                                       "playbook_host", " ORDER BY deployment_id, position");
        while (row.step()) {
            deployment_view* view = view_of(row);
            // Hosts hang from the end of a playbook, so rows without one have nowhere to go and
            // are skipped.
            if (view == nullptr || !view->playbook || !view->playbook->end) continue;
            view->playbook->end->hosts.push_back({row.bytes(1), row.integer(2), row.integer(3), row.integer(4),
                                                  row.integer(5), row.integer(6), row.bytes(7), row.bytes(8)});
        }
    }

    sqlite::connection& db_;
    // A reference: the filter must live until load returns, as the callers' local does.
    const deployment_filter& filter_;
    std::vector<deployment_view> views_;
    std::unordered_map<deployment_id, std::size_t> index_;
};

}  // namespace

// Ends in one of three states, and sets db_ only for open. The effective ids are the ones asked
// about, since they decide what opening the file would allow; an errno other than EACCES, such as
// ENOENT, keeps the record's own path and is judged by the stat below.
record_reader::record_reader(const std::string& record) : path_(record) {
    // The record itself is the daemon's; everyone else reads the copy it
    // publishes beside it, which no reader's lock can keep the daemon from
    // replacing.
    if (faccessat(AT_FDCWD, record.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES)
        path_ = published_path_beside(record);
    const std::string& path = path_;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Whichever path was chosen, a file that is not there means missing and no error text; a
        // tool then shows an empty list instead of a failure.
        state_ = errno == ENOENT ? state::missing : state::failed;
        if (state_ == state::failed) error_ = "cannot read the record " + path + ": " + std::strerror(errno);
        return;
    }
    try {
        sqlite::connection db(path, sqlite::connection::access::read_only, reader_busy_ms);
        const int version = schema_version(db);
        // An empty file: the daemon is making the record this very moment.
        if (version == 0) {
            state_ = state::missing;
            return;
        }
        if (version != current_schema_version()) {
            state_ = state::failed;
            error_ = "cannot read the record " + path + ": its schema version is " + std::to_string(version) +
                     ", this program reads version " + std::to_string(current_schema_version());
            return;
        }
        // Moved in only after the version matched, so no query ever runs against a schema it was
        // not written for.
        db_ = std::move(db);
        state_ = state::open;
    } catch (const sqlite::error& fault) {
        state_ = state::failed;
        error_ = "cannot read the record " + path + ": " + reason_of(fault);
    }
}

// Runs work on the open connection. The answer is empty but present when there is no record yet,
// and absent when the record failed to open or the query did; error_ tells why in the latter two
// cases. A failed query leaves db_ in place, so the next one is tried again.
template <class Answer, class Work>
std::optional<Answer> record_reader::ask(Work&& work) {
    if (state_ == state::missing) return Answer{};
    if (!db_) return std::nullopt;
    try {
        return work(*db_);
    } catch (const sqlite::error& fault) {
        error_ = "cannot read the record " + path_ + ": " + reason_of(fault);
        return std::nullopt;
    }
}

std::optional<std::vector<deployment_view>> record_reader::deployments(std::optional<std::time_t> began_after) {
    return ask<std::vector<deployment_view>>([&](sqlite::connection& db) {
        // The bound is strict: a deployment that began at exactly began_after is left out. The
        // condition 1 is true for each row and takes no parameter.
        const deployment_filter filter = began_after ? deployment_filter{"began_at > ?1", {*began_after}}
                                                     : deployment_filter{"1", {}};
        return deployment_loader(db, filter).load();
    });
}

std::optional<std::vector<deployment_view>> record_reader::deployments_of_file(std::uint64_t device, std::uint64_t inode) {
    return ask<std::vector<deployment_view>>([&](sqlite::connection& db) {
        // The casts match the signed form in which the daemon stores both numbers; compared
        // otherwise, values of 2^63 and above would not be found.
        const deployment_filter filter{"device = ?1 AND inode = ?2",
                                       {static_cast<std::int64_t>(device), static_cast<std::int64_t>(inode)}};
        return deployment_loader(db, filter).load();
    });
}

std::optional<std::vector<withdrawal>> record_reader::withdrawals(std::optional<std::time_t> since) {
    return ask<std::vector<withdrawal>>([&](sqlite::connection& db) {
        sqlite::statement row = db.prepare(
            "SELECT entry, device, inode, mtime_ns, exp_id, name, owner_uid, by_uid, withdrawn_at, moved_to "
            "FROM withdrawal WHERE withdrawn_at > ?1 ORDER BY withdrawn_at DESC, id DESC");
        // Without since the lowest 64-bit integer is bound, so one statement serves both cases.
        row.bind(1, since.value_or(std::numeric_limits<std::int64_t>::min()));
        std::vector<withdrawal> found;
        while (row.step()) {
            withdrawal w;
            w.entry = row.bytes(0);
            w.file = {static_cast<std::uint64_t>(row.integer(1)), static_cast<std::uint64_t>(row.integer(2)),
                      row.integer(3)};
            // exp_id and name may be NULL, as note_withdrawal writes them when the description did
            // not yield them.
            if (!row.is_null(4)) w.exp_id = static_cast<std::int32_t>(row.integer(4));
            w.name = optional_bytes(row, 5);
            w.owner_uid = static_cast<uid_t>(row.integer(6));
            w.by_uid = static_cast<uid_t>(row.integer(7));
            w.when = row.integer(8);
            w.moved_to = row.bytes(9);
            found.push_back(std::move(w));
        }
        return found;
    });
}

std::optional<std::vector<node_drain>> record_reader::drained_nodes() {
    return ask<std::vector<node_drain>>([](sqlite::connection& db) { return drained_nodes_in(db); });
}

std::optional<std::vector<host_push>> record_reader::recent_pushes(std::string_view host, int limit) {
    return ask<std::vector<host_push>>([&](sqlite::connection& db) { return recent_pushes_in(db, host, limit); });
}

std::optional<std::vector<host_playbook>> record_reader::recent_playbooks(std::string_view host, int limit) {
    return ask<std::vector<host_playbook>>([&](sqlite::connection& db) {
        // Rows of playbook_host are written together with the playbook's end, so ended_at is there
        // to order by; equal times fall back to the higher deployment id.
        sqlite::statement row = db.prepare(
            "SELECT h.deployment_id, d.exp_id, p.ended_at, h.host, h.ok, h.changed, h.failed, h.unreachable, "
            "h.skipped, h.failed_task, h.message "
            "FROM playbook_host h JOIN playbook p ON p.deployment_id = h.deployment_id "
            "JOIN deployment d ON d.id = h.deployment_id "
            "WHERE h.host = ?1 ORDER BY p.ended_at DESC, h.deployment_id DESC LIMIT ?2");
        row.bind_bytes(1, host).bind(2, limit);
        std::vector<host_playbook> playbooks;
        while (row.step())
            playbooks.push_back({row.integer(0), static_cast<std::int32_t>(row.integer(1)), row.integer(2),
                                 {row.bytes(3), row.integer(4), row.integer(5), row.integer(6), row.integer(7),
                                  row.integer(8), row.bytes(9), row.bytes(10)}});
        return playbooks;
    });
}

}  // namespace expdeployd

#include "record/schema.hpp"

#include <string>

namespace expdeployd {

namespace {

// Texts from descriptions and commands are blobs: stored and compared byte
// for byte, whatever their encoding. Times are seconds since the epoch.
// A deployment ends when its playbook starts or when it is given up without one.
constexpr std::string_view version_1 = R"(
CREATE TABLE deployment (
    id INTEGER PRIMARY KEY,
    entry BLOB NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    exp_id INTEGER NOT NULL,
    name BLOB NOT NULL,
    owner_uid INTEGER NOT NULL,
    start INTEGER NOT NULL,
    booked_end INTEGER NOT NULL,
    log_path BLOB NOT NULL,
    began_at INTEGER NOT NULL,
    ended_at INTEGER,
    no_playbook_reason BLOB,
    rename_result TEXT CHECK (rename_result IN ('done', 'failed')),
    rename_error BLOB,
    renamed_at INTEGER
);
CREATE INDEX deployment_by_file ON deployment (device, inode);
CREATE INDEX deployment_by_began ON deployment (began_at);
CREATE INDEX deployment_by_exp_id ON deployment (exp_id);
CREATE TABLE deployment_host (
    deployment_id INTEGER NOT NULL REFERENCES deployment (id),
    position INTEGER NOT NULL,
    host BLOB NOT NULL,
    PRIMARY KEY (deployment_id, position)
) WITHOUT ROWID;
CREATE TABLE compile (
    deployment_id INTEGER PRIMARY KEY REFERENCES deployment (id),
    began_at INTEGER NOT NULL,
    ended_at INTEGER,
    status BLOB,
    succeeded INTEGER CHECK (succeeded IN (0, 1))
);
CREATE TABLE push (
    deployment_id INTEGER NOT NULL REFERENCES deployment (id),
    position INTEGER NOT NULL,
    host BLOB NOT NULL,
    began_at INTEGER NOT NULL,
    ended_at INTEGER,
    status BLOB,
    result TEXT CHECK (result IN ('ok', 'failed', 'timeout')),
    PRIMARY KEY (deployment_id, position)
) WITHOUT ROWID;
CREATE INDEX push_by_host ON push (host, began_at);
CREATE TABLE inventory (
    deployment_id INTEGER PRIMARY KEY REFERENCES deployment (id),
    path BLOB NOT NULL,
    written_at INTEGER NOT NULL
);
CREATE TABLE playbook (
    deployment_id INTEGER PRIMARY KEY REFERENCES deployment (id),
    pid INTEGER NOT NULL,
    start_ticks INTEGER NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    wait_status INTEGER,
    how TEXT CHECK (how IN ('ended', 'no_end_recorded', 'booked_end', 'cancelled'))
);
CREATE INDEX playbook_running ON playbook (deployment_id) WHERE how IS NULL;
CREATE TABLE refusal (
    id INTEGER PRIMARY KEY,
    entry BLOB NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    reported_at INTEGER NOT NULL
);
CREATE TABLE refusal_message (
    refusal_id INTEGER NOT NULL REFERENCES refusal (id),
    position INTEGER NOT NULL,
    message BLOB NOT NULL,
    PRIMARY KEY (refusal_id, position)
) WITHOUT ROWID;
)";

// Who cancelled a playbook, and the descriptions their owners withdrew from
// the queue (moved aside, never deleted).
constexpr std::string_view version_2 = R"(
ALTER TABLE playbook ADD COLUMN cancelled_by INTEGER;
CREATE TABLE withdrawal (
    id INTEGER PRIMARY KEY,
    entry BLOB NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    exp_id INTEGER,
    name BLOB,
    owner_uid INTEGER NOT NULL,
    by_uid INTEGER NOT NULL,
    withdrawn_at INTEGER NOT NULL,
    moved_to BLOB NOT NULL
);
CREATE INDEX withdrawal_by_time ON withdrawal (withdrawn_at);
)";

// Who cancelled a deployment while it was under way, before its playbook.
constexpr std::string_view version_3 = R"(
ALTER TABLE deployment ADD COLUMN cancelled_by INTEGER;
)";

// How far the pending file of the state folder is written into the record:
// a change kept there while the record was busy is written in the same
// transaction as this number, so that it is never written twice, even when
// the daemon stops before it empties the file.
constexpr std::string_view version_4 = R"(
CREATE TABLE pending_written (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    sequence INTEGER NOT NULL
);
INSERT INTO pending_written (id, sequence) VALUES (1, 0);
)";

// The cgroup a playbook's run lives in (its path), by which a daemon started
// later still reaches the run when its keeper is gone; NULL: it has none.
constexpr std::string_view version_5 = R"(
ALTER TABLE playbook ADD COLUMN cgroup BLOB;
)";

// The session scopes a playbook's run came to live in beside its cgroup
// (logins that runuser opened), one "ID PATH" line each; NULL: none.
constexpr std::string_view version_6 = R"(
ALTER TABLE playbook ADD COLUMN session_scopes BLOB;
)";

// Nodes taken out of service and back: who drained each (NULL: the daemon,
// after failed pushes), when and why, and who resumed it and when. A node is
// drained while it has a row without resumed_at; host is normalised.
constexpr std::string_view version_7 = R"(
CREATE TABLE node_drain (
    id INTEGER PRIMARY KEY,
    host BLOB NOT NULL,
    reason BLOB NOT NULL,
    drained_by INTEGER,
    drained_at INTEGER NOT NULL,
    resumed_by INTEGER,
    resumed_at INTEGER
);
CREATE INDEX node_drain_open ON node_drain (host) WHERE resumed_at IS NULL;
)";

// What the playbook did on each host, as its callback plugin counted it: one
// row per host, written with the playbook's end.
constexpr std::string_view version_8 = R"(
CREATE TABLE playbook_host (
    deployment_id INTEGER NOT NULL REFERENCES playbook (deployment_id),
    position INTEGER NOT NULL,
    host BLOB NOT NULL,
    ok INTEGER NOT NULL,
    changed INTEGER NOT NULL,
    failed INTEGER NOT NULL,
    unreachable INTEGER NOT NULL,
    skipped INTEGER NOT NULL,
    failed_task BLOB NOT NULL,
    message BLOB NOT NULL,
    PRIMARY KEY (deployment_id, position)
) WITHOUT ROWID;
CREATE INDEX playbook_host_by_host ON playbook_host (host);
)";

// A step, once released, is never changed: databases in use were made by it.
// A change to the schema is a new step at the end.
constexpr schema_step steps[] = {
    {1, version_1},
    {2, version_2},
    {3, version_3},
    {4, version_4},
    {5, version_5},
    {6, version_6},
    {7, version_7},
    {8, version_8},
};

}  // namespace

std::span<const schema_step> schema_steps() { return steps; }

int current_schema_version() { return steps[std::size(steps) - 1].version; }

int schema_version(sqlite::connection& db) { return static_cast<int>(db.query_integer("PRAGMA user_version")); }

schema_upgrade upgrade_schema(sqlite::connection& db, std::span<const schema_step> steps) {
    const int found = schema_version(db);
    const int newest = steps.empty() ? 0 : steps.back().version;
    if (found > newest) return {found, true};
    for (const schema_step& step : steps) {
        if (step.version <= found) continue;
        sqlite::transaction change(db);
        // Read again inside the transaction, which no other writer can enter.
        if (schema_version(db) >= step.version) continue;
        db.execute(step.sql);
        db.execute("PRAGMA user_version = " + std::to_string(step.version));
        change.commit();
    }
    return {found, false};
}

}  // namespace expdeployd

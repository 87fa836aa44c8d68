/*
 * Checks how a record is brought from one schema version to the next, and that one newer than the
 * daemon knows is refused. Where an older or newer file is needed, it is made by hand through
 * open_raw and then opened by daemon_record, whose constructor does the upgrade or declines it.
 * Results are read back through record_reader and direct queries. The last test leaves the daemon
 * out and gives upgrade_schema its own lists of steps, so that a failing step can be tried.
 */
#include "record/schema.hpp"

#include <gtest/gtest.h>

#include "record/reader.hpp"
#include "record/record.hpp"
#include "record/sqlite.hpp"
#include "support.hpp"

using namespace expdeployd;
using namespace record_testing;
using testing_support::read_whole;
using testing_support::scratch_dir;

namespace {

// Version 1 as databases in use hold it. Later versions must take a database
// made by exactly this to theirs, so this text never changes.
constexpr const char* stored_version_1 = R"(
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
PRAGMA user_version = 1;
)";

// One deployment of experiment 12 on two hosts, its playbook still running,
// written as version 1 stores it.
constexpr const char* version_1_rows = R"(
INSERT INTO deployment (id, entry, device, inode, mtime_ns, exp_id, name, owner_uid, start, booked_end, log_path,
                        began_at, ended_at, rename_result, renamed_at)
    VALUES (7, CAST('exp12' AS BLOB), 2049, 4711, 1699999999000000001, 12, CAST('blink test' AS BLOB), 1000,
            1699990000, 1699995400, CAST('./logs/exp_12.log' AS BLOB), 1700000000, 1700000003, 'done', 1700000004);
INSERT INTO deployment_host VALUES (7, 0, CAST('node1' AS BLOB)), (7, 1, CAST('node2' AS BLOB));
INSERT INTO compile VALUES (7, 1700000001, 1700000002, CAST('ended 0' AS BLOB), 1);
INSERT INTO push VALUES (7, 0, CAST('node1' AS BLOB), 1700000002, 1700000003, CAST('ended 0' AS BLOB), 'ok'),
                        (7, 1, CAST('node2' AS BLOB), 1700000002, 1700000003, CAST('ended 255' AS BLOB), 'failed');
INSERT INTO inventory VALUES (7, CAST('/etc/ansible/exp_12.hosts' AS BLOB), 1700000003);
INSERT INTO playbook (deployment_id, pid, start_ticks, started_at) VALUES (7, 4242, 99, 1700000003);
)";

// Opens the file without daemon_record, so nothing upgrades it and a test can store or inspect a
// version as it stands.
sqlite::connection open_raw(const std::string& path) {
    return sqlite::connection(path, sqlite::connection::access::read_write_create, 1000);
}

// Sets the mode explicitly, because the one create_directory gives depends on the umask of whoever
// runs the tests.
fs::path made_state(const scratch_dir& dir) {
    const fs::path state = dir.path() / "state";
    fs::create_directory(state);
    fs::permissions(state, fs::perms(0755));
    return state;
}

TEST(RecordSchema, ANewRecordHasTheCurrentVersion) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    daemon_record record(state.string());
    ASSERT_TRUE(record.online());
    sqlite::connection db = open_raw(record_path(state.string()));
    EXPECT_EQ(schema_version(db), current_schema_version());
    // Version 1 above makes 8 tables, so later steps add 4. A step that adds or drops a table must
    // change this number too.
    EXPECT_EQ(db.query_integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), 12);
}

TEST(RecordSchema, AVersion1RecordIsBroughtUpToDateWithItsRows) {
    scratch_dir dir;
    const fs::path state = made_state(dir);
    const std::string path = record_path(state.string());
    {
        // The block closes this connection before the daemon opens the file, so the upgrade meets
        // a database that nobody else holds.
        sqlite::connection db = open_raw(path);
        db.execute(stored_version_1);
        db.execute(version_1_rows);
    }
    fs::permissions(path, fs::perms(0644));

    daemon_record record(state.string());
    ASSERT_TRUE(record.online());
    {
        sqlite::connection db = open_raw(path);
        EXPECT_EQ(schema_version(db), current_schema_version());
    }
    // The stored playbook row has no value in how, which is what marks it as running. A daemon
    // started on an upgraded record must still find it, with the pid and start ticks needed to
    // recognise the process.
    const auto running = record.running_playbooks();
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ((*running)[0].id, 7);
    EXPECT_EQ((*running)[0].pid, 4242);
    EXPECT_EQ((*running)[0].start_ticks, 99u);
    EXPECT_EQ(exp_running(record, 12), true);
    // New ids go on after the stored ones: with row 7 present, the next must be greater, or it
    // would clash with the rows that refer to 7.
    const deployment_id added = record.begin_deployment(sample_start(13, 1));
    EXPECT_GT(added, 7);

    record_reader reader(path);
    // Device and inode are those of the hand-written row; the deployment just begun is of another
    // file, so exactly 1 comes back.
    const auto read = reader.deployments_of_file(2049, 4711);
    ASSERT_TRUE(read) << reader.error();
    ASSERT_EQ(read->size(), 1u);
    const deployment_view& view = (*read)[0];
    EXPECT_EQ(view.started.entry, "exp12");
    EXPECT_EQ(view.started.hosts, (std::vector<std::string>{"node1", "node2"}));
    EXPECT_EQ(view.booked_end, 1699995400);
    ASSERT_TRUE(view.compile && view.compile->end);
    EXPECT_EQ(view.compile->end->status, "ended 0");
    ASSERT_EQ(view.pushes.size(), 2u);
    // Pushes come back in order of position, so index 1 is node2, whose stored result is failed.
    EXPECT_EQ(view.pushes[1].result, push_result::failed);
    ASSERT_TRUE(view.inventory);
    ASSERT_TRUE(view.playbook);
    EXPECT_FALSE(view.playbook->end);
    EXPECT_EQ(view.rename, rename_state::done);

    // What version 2 adds works on the rows version 1 left.
    record.note_playbook_ended(7, {15 /* SIGTERM */, 1700000100, playbook_end_kind::cancelled, 1001});
    // Deployment 7 was stored by version 1, whose playbook table has no column for who cancelled
    // and which has no table for withdrawals. Both notes therefore depend on the later steps
    // having run.
    record.note_withdrawal({"exp13", {2049, 4712, 5}, 13, "later", 1001, 0, 1700000200, "./toflash/withdrawn/exp13"});
    // The reader opened before these two notes were written, so finding them shows that each call
    // reads the record afresh.
    const auto ended = reader.deployments_of_file(2049, 4711);
    ASSERT_TRUE(ended && ended->at(0).playbook && ended->at(0).playbook->end);
    EXPECT_EQ(ended->at(0).playbook->end->how, playbook_end_kind::cancelled);
    EXPECT_EQ(ended->at(0).playbook->end->cancelled_by, 1001u);
    const auto withdrawn = reader.withdrawals();
    ASSERT_TRUE(withdrawn && withdrawn->size() == 1u);
    EXPECT_EQ(withdrawn->at(0).moved_to, "./toflash/withdrawn/exp13");
    // The withdrawal carries two different user ids, 1001 and 0; expecting 0 here shows that they
    // are not swapped.
    EXPECT_EQ(withdrawn->at(0).by_uid, 0u);
}

TEST(RecordSchema, ANewerRecordIsRefusedAndLeftAsItIs) {
    scratch_dir dir;
    const fs::path state = made_state(dir);
    const std::string path = record_path(state.string());
    // Counted from the current version, so the test still holds when a step is added.
    const int newer = current_schema_version() + 1;
    {
        sqlite::connection db = open_raw(path);
        // The table bears a known name but has other columns, so a daemon that went by table names
        // and not by the version would take it for its own.
        db.execute("CREATE TABLE deployment (id INTEGER PRIMARY KEY, later TEXT); INSERT INTO deployment VALUES (1, 'x');"
                   "PRAGMA user_version = " + std::to_string(newer));
    }
    fs::permissions(path, fs::perms(0644));
    const std::string before = read_whole(path);

    // Must exist before the record is opened, since the message is written while daemon_record is
    // constructed.
    stderr_capture captured;
    daemon_record record(state.string());
    EXPECT_FALSE(record.online());
    // A refused record still takes calls: it answers no_deployment, and the daemon can go on
    // without one.
    EXPECT_EQ(record.begin_deployment(sample_start(1, 1)), no_deployment);
    // Exactly one line is expected although begin_deployment was called as well, so the refusal is
    // not repeated at each call.
    EXPECT_EQ(count_lines_with(captured.text(), "expdeployd: cannot open the record " + path + ": its schema version " +
                                                    std::to_string(newer) + " is newer than this daemon's " +
                                                    std::to_string(current_schema_version()) + "; left as it is"),
              1)
        << captured.text();
    EXPECT_EQ(read_whole(path), before);
    EXPECT_FALSE(fs::exists(path + "-journal"));

    // The reader makes its own check of the version and reports the failure through status and
    // error.
    record_reader reader(path);
    EXPECT_EQ(reader.status(), record_reader::state::failed);
    EXPECT_NE(reader.error().find("its schema version is " + std::to_string(newer)), std::string::npos) << reader.error();
}

// The steps as a later daemon may have them: each runs in its own
// transaction, rows stay, and a failing step leaves the version it reached.
TEST(RecordSchema, EachStepRunsInItsOwnTransaction) {
    const schema_step second{2, "ALTER TABLE deployment ADD COLUMN note BLOB; UPDATE deployment SET note = CAST('kept' AS BLOB);"};
    // The first statement succeeds and the second fails, so the table half exists for a moment and
    // only a rollback can remove it.
    const schema_step broken{3, "CREATE TABLE half (id INTEGER); INSERT INTO no_such_table VALUES (1);"};
    const std::vector<schema_step> two_steps = {schema_steps()[0], second};
    const std::vector<schema_step> three_steps = {schema_steps()[0], second, broken};

    scratch_dir dir;
    sqlite::connection from_v1 = open_raw((dir.path() / "v1.db").string());
    from_v1.execute(stored_version_1);
    from_v1.execute(version_1_rows);
    // found is the version before the upgrade, here 1. Step 1 must be skipped, as creating its
    // tables again would fail.
    const schema_upgrade upgraded = upgrade_schema(from_v1, two_steps);
    EXPECT_EQ(upgraded.found, 1);
    EXPECT_FALSE(upgraded.too_new);
    EXPECT_EQ(schema_version(from_v1), 2);
    EXPECT_EQ(from_v1.query_bytes("SELECT note FROM deployment WHERE id = 7"), "kept");
    EXPECT_EQ(from_v1.query_integer("SELECT count(*) FROM push"), 2);

    // Steps 1 and 2 are already in place and only the broken one runs. Its error reaches the
    // caller, the version stays at 2, the table half is gone and no transaction is left open on
    // the connection.
    EXPECT_THROW(upgrade_schema(from_v1, three_steps), sqlite::error);
    EXPECT_EQ(schema_version(from_v1), 2);
    EXPECT_EQ(from_v1.query_integer("SELECT count(*) FROM sqlite_schema WHERE name = 'half'"), 0);
    EXPECT_FALSE(from_v1.in_transaction());

    sqlite::connection from_empty = open_raw((dir.path() / "empty.db").string());
    // An empty database counts as version 0, so both steps run, and the update in the second
    // simply finds no rows.
    EXPECT_EQ(upgrade_schema(from_empty, two_steps).found, 0);
    EXPECT_EQ(schema_version(from_empty), 2);
    // The list now ends at version 1 while the database is at 2. That is reported through too_new
    // and not thrown.
    EXPECT_EQ(upgrade_schema(from_empty, std::vector<schema_step>{schema_steps()[0]}).too_new, true);
}

}  // namespace

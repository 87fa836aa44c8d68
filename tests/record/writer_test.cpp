/*
 * Drives a daemon_record through deployments, refusals, withdrawals and failures, then checks what
 * its database holds. Changes go in through the daemon's own calls and come back by two ways: the
 * record's queries, which must also answer with changes not yet written, and a record_reader or a
 * plain SQLite connection opened on the same file. Failures are made from outside, by a file size
 * limit, a lock held by another connection, a wrong mode or owner, or a corrupt file, and are then
 * lifted so that retry() can be seen to recover. Where reports are counted, stderr_capture has to
 * exist before the daemon_record, whose constructor may already report.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "record/reader.hpp"
#include "record/record.hpp"
#include "record/sqlite.hpp"
#include "support.hpp"

using namespace expdeployd;
using namespace record_testing;
using testing_support::scratch_dir;

namespace {

// Opens a new reader on the file, so the answer comes from what was written and not from the
// memory of the daemon_record. A failed open is only noted here; the optional goes back to the
// caller, who checks it before using it.
std::optional<std::vector<deployment_view>> read_back(const fs::path& state) {
    record_reader reader(record_path(state.string()));
    EXPECT_EQ(reader.status(), record_reader::state::open) << reader.error();
    return reader.deployments();
}

// Calls each step by hand instead of through record_step, so that the steps carry times one second
// apart and a value stored in the wrong field shows up.
TEST(RecordWriter, AWholeDeploymentReadsBackStepByStep) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    daemon_record record(state.string());
    ASSERT_TRUE(record.online());

    // With exp_id 12 the sample file has inode 1000 + 12 = 1012, and the booked end is 1700000000
    // + 5400 = 1700005400.
    deployment_start start = sample_start(12, 3);
    // Bytes as they are: names and texts from descriptions are not always UTF-8.
    start.entry = std::string("exp\xff\x01 12", 7);
    // The length is given because the text holds a zero byte: 5 + 1 + 4 = 10 bytes. Without it the
    // string would end at "blink" and the test would not show that zero bytes survive.
    start.name = std::string("blink\0test", 10);
    const deployment_id id = record.begin_deployment(start);
    ASSERT_NE(id, no_deployment);
    record.begin_compile(id, 1700000001);
    record.end_compile(id, {"not needed, out.bin is there", true, 1700000002});
    record.begin_pushes(id, start.hosts, 1700000003);
    // One push for each result, in the order of start.hosts, since the pushes read back are
    // compared with this list by index.
    const std::vector<push_end> ends = {{"node1", "ended 0", push_result::ok},
                                        {"node2", "ended 255", push_result::failed},
                                        {"node3", "stopped at its time limit of 60 s", push_result::timeout}};
    record.end_pushes(id, ends, 1700000004);
    record.note_inventory(id, "/etc/ansible/exp_12.hosts", 1700000005);
    record.note_playbook_started(id, {4242, 987654, 1700000006});
    record.note_rename_done(id, 1700000007);

    // Asked after the playbook started and before its end is noted, the span in which it counts as
    // running.
    const auto running = record.running_playbooks();
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ((*running)[0].id, id);
    EXPECT_EQ((*running)[0].exp_id, 12);
    EXPECT_EQ((*running)[0].name, start.name);
    EXPECT_EQ((*running)[0].entry, start.entry);
    EXPECT_EQ((*running)[0].pid, 4242);
    EXPECT_EQ((*running)[0].start_ticks, 987654u);
    EXPECT_EQ((*running)[0].booked_end, start.began + 5400);
    EXPECT_EQ((*running)[0].log_path, "./logs/exp_12.log");
    EXPECT_EQ(exp_running(record, 12), true);
    EXPECT_EQ(exp_running(record, 13), false);

    // A wait status as waitpid gives it on Linux: the exit code stands in the second byte, so exit
    // code 2 is 2 << 8 = 512.
    record.note_playbook_ended(id, {2 << 8, 1700005400, playbook_end_kind::ended});
    // A later end does not replace the one recorded.
    record.note_playbook_ended(id, {std::nullopt, 1700009999, playbook_end_kind::no_end_recorded});
    EXPECT_EQ(exp_running(record, 12), false);
    EXPECT_EQ(record.running_playbooks()->size(), 0u);
    ASSERT_TRUE(record.online());

    const auto read = read_back(state);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    const deployment_view& view = (*read)[0];
    EXPECT_EQ(view.id, id);
    EXPECT_EQ(view.started.entry, start.entry);
    EXPECT_EQ(view.started.file.device, 2049u);
    EXPECT_EQ(view.started.file.inode, 1012u);
    EXPECT_EQ(view.started.file.mtime_ns, 1699999999123456789);
    EXPECT_EQ(view.started.exp_id, 12);
    EXPECT_EQ(view.started.name, start.name);
    EXPECT_EQ(view.started.owner_uid, 1000u);
    EXPECT_EQ(view.started.hosts, start.hosts);
    EXPECT_EQ(view.started.start, start.start);
    EXPECT_EQ(view.started.duration_seconds, 5400);
    EXPECT_EQ(view.booked_end, start.began + 5400);
    EXPECT_EQ(view.started.log_path, start.log_path);
    EXPECT_EQ(view.started.began, 1700000000);
    // The deployment counts as ended when its playbook was started (1700000006), not at the rename
    // one second later nor at the end of the playbook (1700005400).
    EXPECT_EQ(view.ended, 1700000006);
    EXPECT_FALSE(view.no_playbook_reason);
    ASSERT_TRUE(view.compile);
    EXPECT_EQ(view.compile->began, 1700000001);
    ASSERT_TRUE(view.compile->end);
    EXPECT_EQ(view.compile->end->status, "not needed, out.bin is there");
    EXPECT_TRUE(view.compile->end->succeeded);
    EXPECT_EQ(view.compile->end->when, 1700000002);
    ASSERT_EQ(view.pushes.size(), 3u);
    // begin_pushes and end_pushes each take one time for the whole list, so the hosts share
    // 1700000003 and 1700000004 and differ only in status and result.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(view.pushes[i].host, ends[i].host);
        EXPECT_EQ(view.pushes[i].began, 1700000003);
        EXPECT_EQ(view.pushes[i].ended, 1700000004);
        EXPECT_EQ(view.pushes[i].status, ends[i].status);
        EXPECT_EQ(view.pushes[i].result, ends[i].result);
    }
    ASSERT_TRUE(view.inventory);
    EXPECT_EQ(view.inventory->path, "/etc/ansible/exp_12.hosts");
    EXPECT_EQ(view.inventory->written, 1700000005);
    ASSERT_TRUE(view.playbook);
    EXPECT_EQ(view.playbook->start.pid, 4242);
    EXPECT_EQ(view.playbook->start.start_ticks, 987654u);
    EXPECT_EQ(view.playbook->start.when, 1700000006);
    ASSERT_TRUE(view.playbook->end);
    // Still the first end: the second call carried no wait status and the time 1700009999, and
    // neither may show here.
    EXPECT_EQ(view.playbook->end->wait_status, 2 << 8);
    EXPECT_EQ(view.playbook->end->when, 1700005400);
    EXPECT_EQ(view.playbook->end->how, playbook_end_kind::ended);
    EXPECT_EQ(view.rename, rename_state::done);
    EXPECT_EQ(view.renamed, 1700000007);
    EXPECT_FALSE(view.rename_error);

    record_reader reader(record_path(state.string()));
    // This lookup goes by device and inode alone, without the modification time that rename_failed
    // also compares.
    const auto by_file = reader.deployments_of_file(2049, 1012);
    ASSERT_TRUE(by_file);
    ASSERT_EQ(by_file->size(), 1u);
    EXPECT_EQ((*by_file)[0].id, id);
    // A file without deployments gives an empty list, which is a known answer and not the empty
    // optional of a failed query.
    EXPECT_EQ(reader.deployments_of_file(2049, 1013)->size(), 0u);
    const auto node2 = reader.recent_pushes("node2", 10);
    ASSERT_TRUE(node2);
    ASSERT_EQ(node2->size(), 1u);
    // A push found by its host names its deployment and experiment, so it can be traced back
    // without a second query.
    EXPECT_EQ((*node2)[0].deployment, id);
    EXPECT_EQ((*node2)[0].exp_id, 12);
    EXPECT_EQ((*node2)[0].push.status, "ended 255");
    EXPECT_EQ((*node2)[0].push.result, push_result::failed);
}

// The inventory could not be committed: no playbook, and the rename of the
// description failed, which holds for that file only.
TEST(RecordWriter, ADeploymentWithoutPlaybookAndAFailedRename) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    daemon_record record(state.string());
    const deployment_start start = sample_start(7, 2);
    const deployment_id id = record.begin_deployment(start);
    record.end_without_playbook(id, "the inventory could not be committed", 1700000009);
    record.note_rename_failed(id, "cannot rename ./toflash/exp7: Read-only file system", 1700000010);

    // A failed rename is tied to device, inode and mtime_ns together. One nanosecond more, or the
    // next inode, makes it another file whose rename has not failed.
    EXPECT_EQ(record.rename_failed(start.file), true);
    description_file rewritten = start.file;
    rewritten.mtime_ns += 1;
    // An empty optional does not equal false, so this comparison also demands that the record
    // could answer at all.
    EXPECT_EQ(record.rename_failed(rewritten), false);
    description_file other_inode = start.file;
    other_inode.inode += 1;
    EXPECT_EQ(record.rename_failed(other_inode), false);
    EXPECT_EQ(exp_running(record, 7), false);

    const auto read = read_back(state);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    // Without a playbook the end is the time given to end_without_playbook; the failed rename one
    // second later does not move it.
    EXPECT_EQ((*read)[0].ended, 1700000009);
    EXPECT_EQ((*read)[0].no_playbook_reason, "the inventory could not be committed");
    EXPECT_FALSE((*read)[0].playbook);
    // No compile was begun, so the view has none, rather than one with empty fields.
    EXPECT_FALSE((*read)[0].compile);
    EXPECT_EQ((*read)[0].rename, rename_state::failed);
    EXPECT_EQ((*read)[0].rename_error, "cannot rename ./toflash/exp7: Read-only file system");
}

TEST(RecordWriter, RefusalsKeepEachMessageInOrder) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    daemon_record record(state.string());
    // The size 321 and the modification time 123 differ so that swapped columns would be noticed
    // below.
    record.note_refusal({"bad", {2049, 55, 123}, 321, {"missing keys: date, time", "nodes: too many hosts"}, 1700000000});
    ASSERT_TRUE(record.online());

    sqlite::connection db(record_path(state.string()), sqlite::connection::access::read_only, 1000);
    // The join gives one row for each message, with the columns of the refusal repeated in each.
    // SQL promises no order by itself, hence the sort by position.
    sqlite::statement row = db.prepare(
        "SELECT r.entry, r.device, r.inode, r.size, r.mtime_ns, r.reported_at, m.message FROM refusal r "
        "JOIN refusal_message m ON m.refusal_id = r.id ORDER BY m.position");
    std::vector<std::string> messages;
    while (row.step()) {
        EXPECT_EQ(row.bytes(0), "bad");
        EXPECT_EQ(row.integer(1), 2049);
        EXPECT_EQ(row.integer(2), 55);
        EXPECT_EQ(row.integer(3), 321);
        EXPECT_EQ(row.integer(4), 123);
        EXPECT_EQ(row.integer(5), 1700000000);
        messages.push_back(row.bytes(6));
    }
    // Comparing the whole list also catches a query without rows, for which the loop above would
    // check nothing.
    EXPECT_EQ(messages, (std::vector<std::string>{"missing keys: date, time", "nodes: too many hosts"}));
}

TEST(RecordWriter, ListsNewestFirstAndOnlyThoseThatBeganAfterATime) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    daemon_record record(state.string());
    // Begun out of order on purpose: listing by order of insertion, newest first, would give 300,
    // 100, 200, while listing by begin time gives 300, 200, 100. The time also serves as exp_id.
    for (const std::time_t began : {200, 100, 300}) record.begin_deployment(sample_start(static_cast<int>(began), 1, began));

    record_reader reader(record_path(state.string()));
    std::vector<std::time_t> all, after;
    const auto listed = reader.deployments();
    // The bound 150 lies between two begin times, so 200 and 300 stay and 100 drops out.
    const auto listed_after = reader.deployments(150);
    ASSERT_TRUE(listed && listed_after);
    for (const deployment_view& view : *listed) all.push_back(view.started.began);
    for (const deployment_view& view : *listed_after) after.push_back(view.started.began);
    EXPECT_EQ(all, (std::vector<std::time_t>{300, 200, 100}));
    EXPECT_EQ(after, (std::vector<std::time_t>{300, 200}));
}

// Nothing the record can meet makes a call throw or end the daemon: it
// reports once, then its calls do nothing and its queries answer unknown.
void expect_offline_and_quiet(daemon_record& record, stderr_capture& captured, const std::string& report) {
    EXPECT_FALSE(record.online());
    // The capture keeps all text since it began, so this counts the report the constructor made
    // before this helper was called.
    const int reported = count_lines_with(captured.text(), report);
    EXPECT_EQ(reported, 1) << captured.text();
    // The id answered is no_deployment, and the calls below are given it as it is: a daemon need
    // not check the id before it notes the next step.
    const deployment_id id = record.begin_deployment(sample_start(5, 3));
    EXPECT_EQ(id, no_deployment);
    record.begin_compile(id, 1);
    record.note_playbook_started(id, {1, 2, 3});
    record.note_refusal({"x", {}, 0, {"m"}, 0});
    EXPECT_FALSE(record.running_playbooks());
    // An optional is true as soon as it holds a value, even the value false. The check passes only
    // when the answer is unknown, not when it is "did not fail".
    EXPECT_FALSE(record.rename_failed({}));
    EXPECT_FALSE(exp_running(record, 5));
    EXPECT_EQ(count_lines_with(captured.text(), report), reported) << captured.text();
}

// An open that keeps failing is tried at each retry and not reported again.
void expect_retries_quiet(daemon_record& record, stderr_capture& captured, const std::string& report) {
    // Two retries, because a report repeated at each attempt would raise the count over the whole
    // capture from 1 to 3.
    record.retry();
    record.retry();
    EXPECT_FALSE(record.online());
    EXPECT_EQ(count_lines_with(captured.text(), report), 1) << captured.text();
}

TEST(RecordWriter, ACorruptDatabaseIsReportedOnceAndLeftAsItIs) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    fs::create_directory(state);
    // Modes are set outright, here and for the file, because the umask also shapes them. Were
    // either writable by others, the record would be refused for that and its content never be
    // judged.
    fs::permissions(state, fs::perms(0755));
    const std::string path = record_path(state.string());
    const std::string garbage(8192, 'x');
    testing_support::write_file(path, garbage);
    fs::permissions(path, fs::perms(0644));

    // Has to come before the record, whose constructor makes the report that is counted.
    stderr_capture captured;
    daemon_record record(state.string());
    const std::string report = "expdeployd: cannot open the record " + path + ": file is not a database";
    expect_offline_and_quiet(record, captured, report);
    expect_retries_quiet(record, captured, report);
    // A file that is not a database is neither emptied nor replaced, so whatever can be saved from
    // it is still there.
    EXPECT_EQ(testing_support::read_whole(path), garbage);

    // Moved away by an operator: the next retry starts a new record.
    fs::rename(path, path + ".broken");
    // The same object recovers, without a restart of the daemon.
    record.retry();
    EXPECT_TRUE(record.online());
    EXPECT_NE(record.begin_deployment(sample_start(5, 1)), no_deployment);
}

// A write that fails (here beyond a file size limit, which holds for root
// too) loses nothing: the change and those after it are kept, in order, and
// reported once; the queries answer with them; once the record takes them
// again they are written, whole, and a later failure is reported anew.
TEST(RecordWriter, AFailedWriteIsKeptAndWrittenOnceTheRecordTakesItAgain) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    stderr_capture captured;
    daemon_record record(state.string());
    const deployment_id first = record.begin_deployment(sample_start(1, 3));
    ASSERT_NE(first, no_deployment);
    const std::string report = "expdeployd: cannot write the record " + path + ": ";
    deployment_id second = no_deployment;
    {
        // With SIGXFSZ ignored, a write that starts past the first byte fails with an error
        // instead of killing the process. The limit lasts until the end of this block.
        const file_size_limit limit(1);
        record.begin_compile(first, 1700000001);
        EXPECT_FALSE(record.online());
        record.retry();
        // A deployment begun while nothing can be written still gets a real id of its own, so its
        // later steps can be tied to it.
        second = record.begin_deployment(sample_start(2, 3));
        EXPECT_NE(second, no_deployment);
        EXPECT_NE(second, first);
        record.begin_compile(second, 1700000002);
        record.note_playbook_started(second, {4242, 777, 1700000003});
        // The four are the compile of the first deployment, then the begin, the compile and the
        // playbook of the second. The failed retry neither lost nor doubled one.
        EXPECT_EQ(record.waiting(), 4u);
        EXPECT_EQ(count_lines_with(captured.text(), report), 1) << captured.text();
        const auto running = record.running_playbooks();
        ASSERT_TRUE(running) << captured.text();
        // The second deployment is known only from the kept changes, yet it is listed with its
        // hosts; the first never started a playbook.
        ASSERT_EQ(running->size(), 1u);
        EXPECT_EQ(running->front().id, second);
        EXPECT_EQ(running->front().hosts.size(), 3u);
        EXPECT_EQ(exp_running(record, 2), true);
    }
    // The limit went away with the block above, so this retry can write all that was kept.
    record.retry();
    EXPECT_TRUE(record.online());
    EXPECT_EQ(record.waiting(), 0u);
    {
        const file_size_limit limit(1);
        record.end_compile(second, {"ended 0", true, 1700000004});
        // The count rises to 2 because the record was online in between: there is one report for
        // each time it goes offline.
        EXPECT_EQ(count_lines_with(captured.text(), report), 2) << captured.text();
    }
    record.retry();
    ASSERT_TRUE(record.online());

    const auto read = read_back(state);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    for (const deployment_view& view : *read) {
        EXPECT_EQ(view.started.hosts.size(), 3u);
        ASSERT_TRUE(view.compile);
    }
    // Both samples begin at 1700000000, so the begin time alone does not order them; the one
    // recorded later has to come first.
    EXPECT_EQ(read->front().id, second);
    ASSERT_TRUE(read->front().compile->end);
    EXPECT_EQ(read->front().compile->end->status, "ended 0");
    EXPECT_TRUE(read->front().playbook);
}

TEST(RecordWriter, FolderAndFileAreCreatedWithTheirModesWhateverTheUmask) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    // This mask would turn 0755 into 0700 and 0644 into 0600, so the modes hold only if they are
    // set apart from creation. It applies to the whole process and is put back after the block.
    const mode_t old_mask = umask(077);
    {
        daemon_record record(state.string());
        ASSERT_TRUE(record.online());
        record.begin_deployment(sample_start(1, 3));
    }
    umask(old_mask);
    EXPECT_EQ(mode_of(state), 0755u);
    // The record and its log are the daemon's alone; the tools read the copy.
    EXPECT_EQ(mode_of(record_path(state.string())), 0600u);
    // mode_of answers 0 for a missing file, so these checks also demand that both files are still
    // there after the record has closed.
    EXPECT_EQ(mode_of(record_path(state.string()) + "-wal"), 0600u);
    EXPECT_EQ(mode_of(record_path(state.string()) + "-shm"), 0600u);
    EXPECT_EQ(mode_of(state / "expdeployd-published.db"), 0644u);
}

// Each row builds one faulty layout, and all must end alike: offline, one report, and nothing
// created where a link points.
TEST(RecordWriter, AStateFolderOrRecordThatOthersCouldRedirectIsRefused) {
    // make lays out the state folder for its row; real is a directory beside it for links to lead
    // to. fault is the part of the report that tells the rows apart.
    struct row {
        const char* what;
        std::function<void(const fs::path& state, const fs::path& real)> make;
        const char* fault;
    };
    const std::vector<row> rows = {
        {"folder is a link",
         [](const fs::path& state, const fs::path& real) { fs::create_directory_symlink(real, state); },
         "is a symbolic link; refused"},
        {"folder writable by others",
         [](const fs::path& state, const fs::path&) {
             fs::create_directory(state);
             fs::permissions(state, fs::perms(0777));
         },
         "others can write in it; refused"},
        {"record is a link",
         [](const fs::path& state, const fs::path& real) {
             fs::create_directory(state);
             fs::permissions(state, fs::perms(0755));
             // The target does not exist. Following the link would create it, which the check for
             // elsewhere.db at the end would show.
             fs::create_symlink(real / "elsewhere.db", state / RECORD_FILE_NAME);
         },
         "it is a symbolic link; refused"},
        {"record writable by others",
         [](const fs::path& state, const fs::path&) {
             fs::create_directory(state);
             fs::permissions(state, fs::perms(0755));
             // SQLite takes an empty file for a new, valid database, so only the mode can be the
             // reason to refuse this one.
             testing_support::write_file(state / RECORD_FILE_NAME, "");
             fs::permissions(state / RECORD_FILE_NAME, fs::perms(0666));
         },
         "others can write it; refused"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // New for each row, so that no layout is built on the remains of the one before.
        scratch_dir dir;
        const fs::path state = dir.path() / "state";
        const fs::path real = dir.path() / "real";
        fs::create_directory(real);
        r.make(state, real);
        stderr_capture captured;
        daemon_record record(state.string());
        expect_offline_and_quiet(record, captured, r.fault);
        expect_retries_quiet(record, captured, r.fault);
        // This covers the linked folder and the next check the linked file: the record must not
        // have been made behind either link.
        EXPECT_FALSE(fs::exists(real / RECORD_FILE_NAME));
        EXPECT_FALSE(fs::exists(real / "elsewhere.db"));
    }
}

TEST(RecordWriter, RetryOpensOnceTheFolderIsFixed) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    fs::create_directory(state);
    // Write permission for the group alone is enough to count as writable by others.
    fs::permissions(state, fs::perms(0775));
    stderr_capture captured;
    daemon_record record(state.string());
    EXPECT_FALSE(record.online());
    record.retry();
    // One line for the constructor's attempt and the failed retry together.
    EXPECT_EQ(count_lines_with(captured.text(), "others can write in it"), 1) << captured.text();

    fs::permissions(state, fs::perms(0755));
    record.retry();
    ASSERT_TRUE(record.online());
    const deployment_id id = record.begin_deployment(sample_start(3, 2));
    EXPECT_NE(id, no_deployment);
    EXPECT_EQ(read_back(state)->size(), 1u);
}

}  // namespace

// Root's own writer holds the record (BEGIN IMMEDIATE) across deployments and
// a restart of the daemon: every change is kept, in order; the queries, and
// a daemon started meanwhile, answer with them; once the writer lets go they
// are all written. A pending file left whole by a daemon that stopped right
// after writing it into the record is not written a second time.
TEST(RecordWriter, ChangesKeptWhileRootsWriterHoldsTheRecordAreWrittenInOrderAfterARestart) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    const fs::path pending = state / "expdeployd.pending";
    const deployment_start one = sample_start(1, 2);
    const deployment_start two = sample_start(2, 3);
    stderr_capture captured;
    // Declared outside the blocks so that its transaction outlasts the first daemon and still
    // blocks the second.
    std::optional<sqlite::connection> root;
    deployment_id first = no_deployment;
    deployment_id second = no_deployment;
    {
        daemon_record record(state.string());
        first = record.begin_deployment(one);
        ASSERT_NE(first, no_deployment);
        // Taken only after the first deployment was written, so the database holds that one row
        // and everything later has to be kept.
        root.emplace(path, sqlite::connection::access::read_write_create, 0);
        root->execute("BEGIN IMMEDIATE");
        // Stops after step 7: the playbook has started but not ended, and a failed rename takes
        // the place of step 8.
        for (int step = 2; step <= 7; ++step) record_step(record, step, first, one);
        record.note_rename_failed(first, "cannot rename ./toflash/exp1: Device or resource busy", one.began + 8);
        second = record.begin_deployment(two);
        EXPECT_NE(second, no_deployment);
        EXPECT_NE(second, first);
        // Stops after the pushes began, so the restart falls between their begin and their end,
        // and the next daemon has to end pushes that the database has not seen.
        for (int step = 2; step <= 4; ++step) record_step(record, step, second, two);
        record.retry();
        EXPECT_FALSE(record.online());
        const auto running = record.running_playbooks();
        ASSERT_TRUE(running);
        ASSERT_EQ(running->size(), 1u);
        EXPECT_EQ(running->front().id, first);
        EXPECT_EQ(record.rename_failed(one.file), true);
    }  // the daemon stops with its changes kept
    {
        daemon_record record(state.string());
        // The new daemon meets the same lock, and the changes it answers with below were left by
        // the one before.
        EXPECT_FALSE(record.online());
        const auto running = record.running_playbooks();
        ASSERT_TRUE(running);
        ASSERT_EQ(running->size(), 1u);
        EXPECT_EQ(running->front().id, first);
        EXPECT_EQ(running->front().hosts, one.hosts);
        EXPECT_EQ(exp_running(record, 1), true);
        const auto unrenamed = record.unrenamed(one.file);
        // Two optionals, one in the other: the outer says that the record could answer, the inner
        // that a deployment of this file was found.
        ASSERT_TRUE(unrenamed && *unrenamed);
        EXPECT_EQ((*unrenamed)->id, first);
        EXPECT_TRUE((*unrenamed)->rename_failed);
        const deployment_id third = record.begin_deployment(sample_start(3, 1));
        // The database knows only the first deployment; new ids must also go past those in the
        // kept changes, or two deployments would share one.
        EXPECT_GT(third, second);
        for (int step = 5; step <= 9; ++step) record_step(record, step, second, two);
        EXPECT_EQ(count_lines_with(captured.text(), "expdeployd: cannot write the record " + path + ": "), 2)
            << "once by each daemon: " << captured.text();

        // Read before the retry, which empties the file once its changes are written.
        const std::string left_behind = testing_support::read_whole(pending);
        EXPECT_FALSE(left_behind.empty());
        // Gives up the write lock; until then the retry would fail as before.
        root->execute("ROLLBACK");
        record.retry();
        EXPECT_TRUE(record.online());
        // The file stays in place, emptied to 0 bytes.
        EXPECT_EQ(fs::file_size(pending), 0u);
        // As if the daemon had stopped before it emptied the file.
        testing_support::write_file(pending, left_behind);
    }
    // Starts with a pending file whose changes are all in the database already. It has to
    // recognise them and empty the file without writing them again.
    daemon_record record(state.string());
    EXPECT_TRUE(record.online());
    EXPECT_EQ(fs::file_size(pending), 0u);

    const auto read = read_back(state);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3u);
    // The list is newest first: the third deployment at 0, the second at 1, the first at 2.
    const deployment_view& made_second = read->at(1);
    const deployment_view& made_first = read->at(2);
    EXPECT_EQ(made_first.id, first);
    ASSERT_TRUE(made_first.compile && made_first.compile->end);
    ASSERT_EQ(made_first.pushes.size(), 2u);
    for (const push_step& push : made_first.pushes) EXPECT_EQ(push.result, push_result::ok);
    EXPECT_TRUE(made_first.inventory);
    ASSERT_TRUE(made_first.playbook);
    // The steps of the first deployment stopped at 7, so its playbook must still be without an
    // end.
    EXPECT_FALSE(made_first.playbook->end);
    EXPECT_EQ(made_first.rename, rename_state::failed);
    EXPECT_EQ(made_second.id, second);
    ASSERT_EQ(made_second.pushes.size(), 3u) << "each push once";
    for (const push_step& push : made_second.pushes) {
        EXPECT_EQ(push.result, push_result::ok) << "ended after it began";
        // record_step stamps step n with began + n, so the pushes ended by step 5 carry
        // 1700000005.
        EXPECT_EQ(push.ended, two.began + 5);
    }
    ASSERT_TRUE(made_second.playbook && made_second.playbook->end);
    EXPECT_EQ(made_second.playbook->end->how, playbook_end_kind::ended);
    EXPECT_EQ(made_second.rename, rename_state::done);
    EXPECT_EQ(read->at(0).started.hosts.size(), 1u);
}

// A daemon that starts while its record cannot be opened keeps what it does
// meanwhile, and writes it once the record opens, after what an earlier
// daemon had kept and written: nothing is taken for written already.
TEST(RecordWriter, ChangesKeptBeforeTheRecordFirstOpensAreWrittenAfterTheEarlierOnes) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    const auto withdrawn = [](const std::string& entry, std::time_t when) {
        withdrawal made;
        made.entry = entry;
        made.when = when;
        made.moved_to = "./toflash/withdrawn/" + entry;
        return made;
    };
    stderr_capture captured;
    {
        // This daemon keeps two changes and then writes them, so that the next one starts on a
        // record into which kept changes have gone before.
        daemon_record record(state.string());
        sqlite::connection root(path, sqlite::connection::access::read_write_create, 0);
        root.execute("BEGIN IMMEDIATE");
        record.note_withdrawal(withdrawn("one", 1));
        record.note_withdrawal(withdrawn("two", 2));
        root.execute("ROLLBACK");
        record.retry();
        ASSERT_TRUE(record.online());
    }
    // Refused while it belongs to someone else.
    ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0) << "the tests run as root";
    daemon_record record(state.string());
    EXPECT_FALSE(record.online());
    // If kept changes were told apart by a count that starts anew with each daemon, these two
    // would look like "one" and "two" and be dropped.
    record.note_withdrawal(withdrawn("three", 3));
    record.note_withdrawal(withdrawn("four", 4));
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    record.retry();
    EXPECT_TRUE(record.online());

    record_reader reader(path);
    const auto all = reader.withdrawals();
    ASSERT_TRUE(all) << reader.error();
    std::vector<std::string> entries;
    for (const withdrawal& w : *all) entries.push_back(w.entry);
    // Newest first, so the list also shows that the later pair was written after the earlier one,
    // with none lost or doubled.
    EXPECT_EQ(entries, (std::vector<std::string>{"four", "three", "two", "one"}));
}

// An older daemon's record, readable by all, may be held open by anyone when
// the daemon starts: its content moves whole into a new private file that
// takes its name, which none of them holds.
TEST(RecordWriter, AnOlderRecordHeldOpenByOthersIsTakenOverIntoAPrivateFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user outside the group";
    scratch_dir dir;
    // Others may pass through the scratch directory but not list it, which is what the holder
    // needs to reach the state folder.
    fs::permissions(dir.path(), fs::perms(0711));
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    const deployment_start one = sample_start(1, 2);
    {
        daemon_record record(state.string());
        deployment_id id = no_deployment;
        // Step 1 ignores the id passed in and answers the new one; the later steps hand back the
        // id they were given.
        for (int step = 1; step <= deployment_steps; ++step) id = record_step(record, step, id, one);
    }
    {
        // As an older daemon left it: a rollback journal, readable by all.
        sqlite::connection older(path, sqlite::connection::access::read_write_create, 1000);
        ASSERT_EQ(older.query_bytes("PRAGMA journal_mode = persist"), "persist");
        older.execute("UPDATE deployment SET name = x'6f6c646572'");
    }
    // Readable by all, so that the holder, a user outside the group, can open and lock it.
    fs::permissions(path, fs::perms(0644));
    // Its constructor returns after one pass over the folder, so the old file is held before the
    // daemon starts. Declared before the record, it also outlives it.
    const hostile_reader holder(state);
    ASSERT_TRUE(holder.holding());

    stderr_capture captured;
    daemon_record record(state.string());
    ASSERT_TRUE(record.online()) << captured.text();
    EXPECT_EQ(mode_of(path), 0600u);
    // A commit in persist mode leaves the journal file behind; left beside the new file, it would
    // belong to a database that no longer has this name.
    EXPECT_FALSE(fs::exists(path + "-journal"));
    const deployment_start two = sample_start(2, 3);
    deployment_id id = no_deployment;
    // The holder goes over the folder again about every 20 ms and locks each new file it can open,
    // so these steps are written while it keeps trying.
    for (int step = 1; step <= deployment_steps; ++step) id = record_step(record, step, id, two);
    EXPECT_TRUE(record.online()) << captured.text();

    const auto read = read_back(state);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    // The name set after the journal mode was changed, which shows that the last commit of the
    // older file moved along with the rest.
    EXPECT_EQ(read->at(1).started.name, "older");
    EXPECT_EQ(read->at(1).pushes.size(), 2u);
    EXPECT_EQ(read->at(0).pushes.size(), 3u);
    ASSERT_TRUE(read->at(0).playbook && read->at(0).playbook->end);
}

/*
 * Exercises record_reader against real record files in a scratch directory, with daemon_record or
 * a plain sqlite connection as the writer. The cases are a record that does not exist, one at
 * rest, one with a transaction open or a commit under way, and one cut off in the middle of a
 * change. Where reading must leave a file alone, state_of takes a snapshot before the reader opens
 * and expect_unchanged compares it afterwards, so no writer may touch the file between the two.
 */
#include "record/reader.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "record/sqlite.hpp"
#include "support.hpp"

using namespace expdeployd;
using namespace record_testing;
using testing_support::read_whole;
using testing_support::scratch_dir;

namespace {

struct file_state {
    std::string bytes;
    timespec mtime{};
    off_t size = 0;
};

file_state state_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {read_whole(path), st.st_mtim, st.st_size};
}

// The bytes are compared inside EXPECT_TRUE, so a mismatch names the path and does not print the
// whole database.
void expect_unchanged(const file_state& before, const std::string& path) {
    const file_state after = state_of(path);
    EXPECT_EQ(after.size, before.size) << path;
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << path;
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << path;
    EXPECT_TRUE(after.bytes == before.bytes) << path;
}

// A deployment as another writer of the record would add it.
constexpr const char* one_more_deployment =
    "INSERT INTO deployment (entry, device, inode, mtime_ns, exp_id, name, owner_uid, start, booked_end, log_path, "
    "began_at) VALUES (x'61', 1, 2, 3, 4, x'62', 0, 5, 6, x'63', 7)";

// A failed read is reported with the reader's own error and counted as 0, so the calling test goes
// on. The test with a thread relies on that to reach its join.
std::size_t deployment_count(record_reader& reader) {
    const auto all = reader.deployments();
    EXPECT_TRUE(all) << reader.error();
    return all ? all->size() : 0;
}

TEST(RecordReader, NoRecordYetIsNoErrorAndCreatesNothing) {
    scratch_dir dir;
    // The first pass has a state folder without a record, the second has no state folder at all.
    for (const fs::path& state : {dir.path(), dir.path() / "missing"}) {
        const std::string path = record_path(state.string());
        record_reader reader(path);
        EXPECT_EQ(reader.status(), record_reader::state::missing);
        const auto none = reader.deployments();
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
        EXPECT_EQ(reader.recent_pushes("node1", 5)->size(), 0u);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(state / "missing"));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RecordReader, NeverChangesTheRecord) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    {
        daemon_record record(state.string());
        // The id returned by each step is handed to the next, so all steps belong to the one
        // deployment.
        for (int step = 1, id = 0; step <= deployment_steps; ++step)
            id = static_cast<int>(record_step(record, step, id, sample_start(3, 3)));
    }
    const file_state record_before = state_of(path);
    // state_of also expects the write-ahead log to exist, so it must still be there after the
    // daemon's record is closed.
    const file_state log_before = state_of(path + "-wal");
    // A folder's time moves when a file in it is created or removed, so this catches a side file
    // the reader might make, which the two snapshots would miss.
    const auto folder_before = fs::last_write_time(state);

    record_reader reader(path);
    ASSERT_EQ(reader.status(), record_reader::state::open) << reader.error();
    EXPECT_EQ(deployment_count(reader), 1u);
    EXPECT_EQ(reader.deployments_of_file(2049, 1003)->size(), 1u);
    EXPECT_EQ(reader.recent_pushes("node3", 5)->size(), 1u);

    expect_unchanged(record_before, path);
    expect_unchanged(log_before, path + "-wal");
    EXPECT_EQ(fs::last_write_time(state), folder_before);
}

TEST(RecordReader, AnswersWhileTheWriterHoldsATransactionOpen) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    daemon_record record(state.string());
    record.begin_deployment(sample_start(1, 2));

    sqlite::connection writer(path, sqlite::connection::access::read_write_create, 1000);
    {
        // The insert is not committed while the first reader counts, so that reader sees 1
        // deployment; the one opened after the commit sees 2.
        sqlite::transaction open(writer);
        writer.execute(one_more_deployment);
        record_reader reader(path);
        EXPECT_EQ(deployment_count(reader), 1u);
        open.commit();
    }
    record_reader reader(path);
    EXPECT_EQ(deployment_count(reader), 2u);
}

// A commit in progress holds no reader up: it reads the record as it was
// before, whole, and the commit's rows once it is done.
TEST(RecordReader, ReadsBesideACommitInProgress) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    daemon_record record(state.string());
    record.begin_deployment(sample_start(1, 2));
    // Opened before the commit and used on both sides of it, so the second count also shows that a
    // reader does not stay on its first view.
    record_reader reader(path);
    ASSERT_EQ(reader.status(), record_reader::state::open);

    // The two flags fix the order: the row is inserted, then locked lets the main thread count,
    // then read lets the committer commit. Without them the count could fall before or after the
    // transaction.
    std::atomic<bool> locked = false;
    std::atomic<bool> read = false;
    std::thread committer([&] {
        sqlite::connection writer(path, sqlite::connection::access::read_write_create, 1000);
        // With a write-ahead log, an exclusive transaction still lets others read; with a rollback
        // journal it would shut them out.
        writer.execute("BEGIN EXCLUSIVE");
        writer.execute(one_more_deployment);
        locked = true;
        while (!read) usleep(1000);
        writer.execute("COMMIT");
    });
    while (!locked) usleep(1000);
    EXPECT_EQ(deployment_count(reader), 1u);
    read = true;
    committer.join();
    EXPECT_EQ(deployment_count(reader), 2u);
}

// A writer killed in the middle of a change leaves a journal that only a
// writer may roll back: the reader says so and changes nothing; once the
// daemon has opened the record, the change is gone.
TEST(RecordReader, AHalfWrittenChangeIsUndoneByTheDaemonNotTheReader) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    const std::string path = record_path(state.string());
    {
        daemon_record record(state.string());
        record.begin_deployment(sample_start(1, 2));
    }
    ASSERT_TRUE(leave_a_half_written_change(path));
    const file_state before = state_of(path);

    record_reader half(path);
    EXPECT_EQ(half.status(), record_reader::state::failed);
    EXPECT_NE(half.error().find("left in the middle of a change"), std::string::npos) << half.error();
    expect_unchanged(before, path);

    // Opening the record as the daemon does is what undoes the half change, leaving the 1
    // deployment begun at the top.
    daemon_record record(state.string());
    ASSERT_TRUE(record.online());
    record_reader after(path);
    EXPECT_EQ(deployment_count(after), 1u);
}

}  // namespace

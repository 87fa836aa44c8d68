/*
 * Checks how playbooks recorded before a restart are matched with the processes that exist now. A
 * pure comparison of pid state and start ticks is tried on a table of cases first. Then real child
 * processes, one running, one zombie and one reaped, are recorded as playbooks, and
 * reconcile_playbooks must return the running one and close the rest in the record. The result is
 * checked three ways: the returned list, the record's own list of running playbooks, and a
 * separate reader.
 */
#include "record/reconcile.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/proc_stat.hpp"
#include "record/reader.hpp"
#include "support.hpp"

// POSIX leaves this declaration to the program; spawn passes the variable on so that children get
// the test's environment.
extern char** environ;

using namespace expdeployd;
using namespace record_testing;
using testing_support::scratch_dir;

namespace {

TEST(Reconcile, SamePidAndStartAndNotAZombieIsStillRunning) {
    struct row {
        const char* what;
        std::optional<proc_stat> now;
        bool alive;
    };
    // Every row is compared with a recorded start of 500. Ticks count from boot, so after a reboot
    // a different process may have a smaller number, such as 20; only equality will do, not order.
    const std::vector<row> rows = {
        {"running", proc_stat{.state = 'S', .start_ticks = 500}, true},
        {"running on a processor", proc_stat{.state = 'R', .start_ticks = 500}, true},
        {"stopped", proc_stat{.state = 'T', .start_ticks = 500}, true},
        {"gone", std::nullopt, false},
        {"pid given to a later process", proc_stat{.state = 'S', .start_ticks = 501}, false},
        {"pid given to an earlier start (after a reboot)", proc_stat{.state = 'S', .start_ticks = 20}, false},
        {"zombie", proc_stat{.state = 'Z', .start_ticks = 500}, false},
        {"being removed", proc_stat{.state = 'X', .start_ticks = 500}, false},
    };
    for (const row& r : rows) EXPECT_EQ(same_process_alive(r.now, 500), r.alive) << r.what;
}

// Takes the arguments by value because posix_spawn wants pointers to mutable text, which must stay
// valid during the call. The first argument is the path of the program, with no search in PATH.
// Returns 0 on failure, which the callers' ASSERT_GT catches.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

// Polls for up to 500 times 10 ms, about 5 seconds, as the child needs a moment to exit. Once
// seen, the state lasts until the parent waits for the child.
bool is_zombie(pid_t pid) {
    for (int tries = 0; tries < 500; ++tries) {
        const auto stat = read_proc_stat(pid);
        if (stat && stat->state == 'Z') return true;
        usleep(10000);
    }
    return false;
}

// Real processes of each kind, recorded as the daemon would have recorded
// their playbooks before it restarted.
TEST(Reconcile, MarksWhatIsGoneAndAnswersWhatStillRuns) {
    const pid_t running = spawn({"/bin/sleep", "60"});
    const pid_t zombie = spawn({"/bin/true"});
    const pid_t gone = spawn({"/bin/true"});
    ASSERT_GT(running, 0);
    ASSERT_GT(zombie, 0);
    ASSERT_GT(gone, 0);
    const std::optional<proc_stat> running_stat = read_proc_stat(running);
    ASSERT_TRUE(running_stat);
    ASSERT_TRUE(is_zombie(zombie));
    // A zombie keeps its entry in /proc, so its true start is recorded and only its state can mark
    // it as ended.
    const std::uint64_t zombie_ticks = read_proc_stat(zombie)->start_ticks;
    // Reaping the child frees its pid, which is what makes this one gone rather than a zombie.
    waitpid(gone, nullptr, 0);

    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    daemon_record record(state.string());
    struct recorded {
        pid_t pid;
        std::uint64_t ticks;
        bool still_running;
    };
    // The gone process borrows the running one's ticks, since its pid should find no process to
    // compare them with. The last row has the right pid but a start one tick off.
    const std::vector<recorded> playbooks = {
        {running, running_stat->start_ticks, true},
        {zombie, zombie_ticks, false},
        {gone, running_stat->start_ticks, false},
        {running, running_stat->start_ticks + 1, false},  // the pid, reused
    };
    std::vector<deployment_id> ids;
    for (std::size_t i = 0; i < playbooks.size(); ++i) {
        const deployment_id id = record.begin_deployment(sample_start(static_cast<std::int32_t>(i + 1), 1));
        record.note_playbook_started(id, {playbooks[i].pid, playbooks[i].ticks, 1700000001});
        ids.push_back(id);
    }

    const auto still_running = reconcile_playbooks(record, 1700000100);
    ASSERT_TRUE(still_running);
    ASSERT_EQ(still_running->size(), 1u);
    EXPECT_EQ((*still_running)[0].id, ids[0]);
    EXPECT_EQ((*still_running)[0].pid, running);
    EXPECT_EQ(record.running_playbooks()->size(), 1u);

    record_reader reader(record_path(state.string()));
    const auto read = reader.deployments();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), playbooks.size());
    for (const deployment_view& view : *read) {
        // Experiment ids were given as index plus one, so experiment 3 leads back to row 2
        // whatever order the reader answers in.
        const std::size_t i = static_cast<std::size_t>(view.started.exp_id - 1);
        SCOPED_TRACE(i);
        ASSERT_TRUE(view.playbook);
        if (playbooks[i].still_running) {
            EXPECT_FALSE(view.playbook->end);
        } else {
            ASSERT_TRUE(view.playbook->end);
            // Nobody collected an exit status for these, so the end has none, and its time is the
            // one handed to reconcile_playbooks.
            EXPECT_EQ(view.playbook->end->how, playbook_end_kind::no_end_recorded);
            EXPECT_FALSE(view.playbook->end->wait_status);
            EXPECT_EQ(view.playbook->end->when, 1700000100);
        }
    }

    // Ends the sleeper early and reaps the two children still left, so that none outlives the
    // test.
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    waitpid(zombie, nullptr, 0);
}

// A state folder that everyone may write to keeps the record offline. The answer must then be no
// value at all, because an empty list would say that no playbook is running.
TEST(Reconcile, AnOfflineRecordAnswersUnknown) {
    scratch_dir dir;
    const fs::path state = dir.path() / "state";
    fs::create_directory(state);
    fs::permissions(state, fs::perms(0777));
    stderr_capture captured;
    daemon_record record(state.string());
    EXPECT_FALSE(reconcile_playbooks(record, 1));
}

}  // namespace

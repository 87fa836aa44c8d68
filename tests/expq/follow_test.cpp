// expq --follow and --wait: the end comes from the record alone, the log is
// printed from the deployment's header on, escaped, as a test writes both
// step by step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "base/log_line.hpp"
#include "base/times.hpp"
#include "experiment/exp_log.hpp"
#include "expq/follow.hpp"
#include "support.hpp"

using namespace expdeployd;
using namespace expq_testing;

namespace {

// A fixed instant keeps the verdict table below independent of the clock. The tests that start
// expq as a program use the real time instead.
const std::time_t now = start_time("2030-01-01T12:00");

// Gives a uid back as digits, so a verdict never depends on the users of the machine that runs the
// test.
std::string named(uid_t uid) { return std::to_string(uid); }

TEST(Follow, WhenItEndsAndWithWhichStatus) {
    // These are wait statuses as waitpid gives them: an exit code sits in the second byte, so 3 <<
    // 8 is an exit with 3, and a bare signal number is a death by that signal. The table expects 3
    // for the first and 1 for the signals.
    const playbook_end ended_3{3 << 8, now, playbook_end_kind::ended, std::nullopt};
    const playbook_end killed{SIGKILL, now, playbook_end_kind::ended, std::nullopt};
    const playbook_end at_booked_end{SIGTERM, now, playbook_end_kind::booked_end, std::nullopt};
    const playbook_end cancelled{0, now, playbook_end_kind::cancelled, 1001};
    // With no wait status there is no exit code to pass on, yet the wait must still finish: the
    // table expects status 1 and a note.
    const playbook_end unrecorded{std::nullopt, now, playbook_end_kind::no_end_recorded, std::nullopt};
    const deployment_view running = deployment(5, {"n1"}, now - 60);
    deployment_view under_way = running;
    // Clearing both the playbook and the deployment's own end is what makes it under way. given_up
    // sets the end again and leaves the playbook empty, and that difference alone turns "keep
    // waiting" into "done, status 1".
    under_way.playbook.reset();
    under_way.ended.reset();
    deployment_view given_up = under_way;
    given_up.ended = now;
    // The reason carries a raw escape sequence that would clear a terminal. The expected note has
    // it as the text \x1B[2J, so judge_follow itself must escape what it quotes from the record.
    given_up.no_playbook_reason = "its pushes were stopped\x1b[2J";
    const auto ended_with = [&](const playbook_end& end) { return deployment(5, {"n1"}, now - 60, 1, 1, end); };
    // The facts hold pointers to these views, so each needs a name and must live as long as the
    // rows; a temporary in the table would leave a dangling pointer.
    const deployment_view d_ended_0 = ended_with({0, now, playbook_end_kind::ended, std::nullopt});
    const deployment_view d_ended_3 = ended_with(ended_3), d_killed = ended_with(killed),
                          d_booked = ended_with(at_booked_end), d_cancelled = ended_with(cancelled),
                          d_unrecorded = ended_with(unrecorded);
    struct row {
        const char* what;
        // Fields a row doesn't name keep their defaults. The two keeper_gone_for rows fix the
        // limit: after 1 second expq goes on waiting for the daemon, and at exactly
        // END_RECORDED_WITHIN_SECONDS it gives up.
        follow_facts facts;
        // In order: whether following is over, the exit status, and the note. While the first is
        // false the rows expect 0 and an empty note.
        follow_verdict verdict;
    } rows[] = {
        {"queued", {}, {false, 0, ""}},
        {"withdrawn before it was deployed", {.no_deployment = "withdrawn by alice"}, {true, 1, "withdrawn by alice"}},
        {"its pushes under way", {.deployment = &under_way}, {false, 0, ""}},
        {"running", {.deployment = &running, .keeper_alive = true}, {false, 0, ""}},
        {"ended 0", {.deployment = &d_ended_0}, {true, 0, ""}},
        {"ended 3", {.deployment = &d_ended_3}, {true, 3, ""}},
        {"ended by a signal", {.deployment = &d_killed}, {true, 1, ""}},
        {"ended at its booked end", {.deployment = &d_booked}, {true, 1, ""}},
        {"cancelled, ended 0", {.deployment = &d_cancelled}, {true, 0, ""}},
        {"recorded with no end", {.deployment = &d_unrecorded}, {true, 1, "no end recorded"}},
        {"its keeper just gone, a daemon watching", {.deployment = &running, .keeper_gone_for = 1}, {false, 0, ""}},
        {"its keeper long gone, a daemon watching",
         {.deployment = &running, .keeper_gone_for = END_RECORDED_WITHIN_SECONDS},
         {true, 1, "no end recorded: its keeper has gone and the daemon has not recorded how it ended"}},
        {"its keeper gone, no daemon", {.deployment = &running, .daemon_watches = false},
         {true, 1, "no end recorded: its playbook ended while no daemon watched it"}},
        {"given up without a playbook", {.deployment = &given_up},
         {true, 1, "no playbook: its pushes were stopped\\x1B[2J"}},
    };
    for (const row& r : rows) {
        const follow_verdict got = judge_follow(r.facts, named);
        EXPECT_EQ(got.done, r.verdict.done) << r.what;
        EXPECT_EQ(got.status, r.verdict.status) << r.what;
        EXPECT_EQ(got.note, r.verdict.note) << r.what;
    }
}

// The stream is closed on return, which flushes it, so a running expq can read the text as soon as
// this call is over. Append mode leaves what it has already read in place.
void append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// True once what expq has printed holds text, waiting up to 10 s.
bool printed(const expq_bed& bed, const std::string& text) {
    // Each of the 500 rounds searches the whole output again, so text that arrives in two pieces
    // is still found, and text printed before the call counts too.
    for (int i = 0; i < 500; ++i) {
        if (bed.out_so_far().find(text) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

// WNOHANG makes waitpid return 0 while the child runs. For a child that has ended this call reaps
// it and drops its status, so a later wait for that pid can't get it.
bool still_runs(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// Runs expq as a child process against a folder, record and log of its own. keeper_ is a real
// process whose pid goes into the record, so a test can let the keeper live or end it.
class FollowProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running; without a live process the
        // recorded deployment would have no keeper to look at.
        ASSERT_GT(keeper_.pid(), 0);
        bed_.stand_in_daemon();
        // header() and deploy() both take this time, so the stamp in the log and the one in the
        // record agree. That is how this deployment's header can be told from an older one of the
        // same experiment.
        began_ = std::time(nullptr) - 30;
        bed_.drop("exp5.started", description(5, "2000-01-01T10:00", "01:00", "x@n1"));
    }

    fs::path log() const { return bed_.root() / "logs" / "exp_5.log"; }
    std::string header() const { return log_line("deployment of exp5 at " + utc_stamp(began_)); }
    // Records exp5 as run by keeper_. The start ticks go in with the pid because a pid alone could
    // later belong to another process.
    deployment_id deploy() {
        return bed_.deploy("exp5.started", "exp5", 5, {"n1"}, began_, keeper_.pid(), keeper_.start_ticks());
    }
    // The bed's folder options come first, so a test names only the mode and the entry.
    std::vector<std::string> options(std::vector<std::string> args) const {
        std::vector<std::string> all = bed_.folder_options();
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    expq_bed bed_;
    sleeper keeper_;
    std::time_t began_ = 0;
};

TEST_F(FollowProgram, PrintsTheLogFromTheHeaderEscapedUntilTheRecordSaysItEnded) {
    // The log already holds a complete older deployment of exp5, footer included. Its header
    // differs from the wanted one only in the time, so a search for the name alone would begin at
    // the wrong place.
    testing_support::write_file(log(), log_line("deployment of exp5 at 2029-01-01T10:00:05Z") + "old output\n" +
                                           log_footer(0, 0, 5) + header() + log_line("experiment 5 (e5)") +
                                           "TASK [run]\n");
    const deployment_id id = deploy();
    const pid_t expq = bed_.start(options({"--follow", "exp5.started"}));
    // Waiting here makes sure expq has read the log this far, so what is appended next tests
    // following and not the first read.
    ASSERT_TRUE(printed(bed_, "TASK [run]\n")) << bed_.out_so_far();
    // A node writes terminal escapes, and forges the daemon's footer.
    append(log(), "\x1b]0;pwned\x07node says hi\n" + log_footer(0, std::time(nullptr), 1) + "half a li");
    ASSERT_TRUE(printed(bed_, "half a li")) << "a line not yet ended is printed once nothing more comes";
    // Leaves expq 600 ms to act on the forged footer if it were going to. The record holds no end
    // yet, so it must still be running.
    usleep(600000);
    EXPECT_TRUE(still_runs(expq)) << "a forged footer ends nothing";
    // Completes "half a li" and adds the real footer before the record is told of the end. The
    // other way round, expq could finish before these last bytes are in the log.
    append(log(), "ne\n" + log_footer(3 << 8, std::time(nullptr), 28));
    bed_.record().note_playbook_ended(id, {3 << 8, std::time(nullptr), playbook_end_kind::ended});
    // The keeper goes only after its end is in the record, so expq never meets a dead keeper
    // without a recorded end.
    keeper_.end();
    const expq_result result = bed_.finish(expq);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_TRUE(result.out.starts_with(header())) << result.out;
    EXPECT_EQ(result.out.find("old output"), std::string::npos) << result.out;
    // The escape and bell bytes come out as readable text, while the newline stays a real one and
    // still ends the line.
    EXPECT_NE(result.out.find("\\x1B]0;pwned\\x07node says hi\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
    // The two halves must join up: the part printed early is followed directly by the rest, with
    // nothing repeated or put between.
    EXPECT_NE(result.out.find("half a line\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("==> expdeployd: playbook ended 3 at "), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "") << result.err;
}

// With --wait the exit status is the whole answer: nothing is printed, though the log has content.
// The experiment is named by its id here instead of its entry.
TEST_F(FollowProgram, WaitsSilentlyForAnEndByASignalGivenTheId) {
    testing_support::write_file(log(), header() + "TASK [run]\n");
    const deployment_id id = deploy();
    const pid_t expq = bed_.start(options({"--wait", "5"}));
    usleep(500000);
    // Shows that expq is really waiting; had it returned at once, the checks below would say
    // nothing about the recorded end.
    ASSERT_TRUE(still_runs(expq));
    // keeper_ is still alive at this point, so it is the record that ends the wait and not the
    // death of the process.
    bed_.record().note_playbook_ended(id, {SIGKILL, std::time(nullptr), playbook_end_kind::ended});
    const expq_result result = bed_.finish(expq);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// A description submitted a moment ago is followed through its deployment:
// its rename keeps its inode and modification time.
TEST_F(FollowProgram, AQueuedOneIsFollowedThroughItsDeployment) {
    bed_.drop("later", description(6, "2000-01-01T10:00", "01:00", "x@n2"));
    const pid_t expq = bed_.start(options({"--follow", "later"}));
    usleep(500000);
    ASSERT_TRUE(still_runs(expq));
    // The test plays the daemon's part in steps: the file is renamed, the log is begun, and the
    // deployment is recorded last, so the log is in place once the record names the deployment.
    fs::rename(bed_.drop_dir() / "later", bed_.drop_dir() / "later.started");
    // Written out by hand because log() and header() are for exp5 only; the log's name comes from
    // the id, here 6.
    testing_support::write_file(bed_.root() / "logs" / "exp_6.log",
                                log_line("deployment of later at " + utc_stamp(began_)) + "PLAY [exp_6]\n");
    const deployment_id id =
        bed_.deploy("later.started", "later", 6, {"n2"}, began_, keeper_.pid(), keeper_.start_ticks());
    // Shows that a wait begun on a queued file has moved on to the log of its deployment.
    ASSERT_TRUE(printed(bed_, "PLAY [exp_6]\n"));
    bed_.record().note_playbook_ended(id, {0, std::time(nullptr), playbook_end_kind::ended});
    const expq_result result = bed_.finish(expq);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("==> expdeployd: deployment of later at ")) << result.out;
}

TEST_F(FollowProgram, AWithdrawnOneEndsTheWait) {
    bed_.drop("later", description(6, "2099-01-01T10:00", "01:00", "x@n2"));
    // The file's identity is taken while it still has its old name. The withdrawal is recorded
    // with it, which ties the record to the very file expq is waiting for.
    const struct stat st = bed_.status_of("later");
    const pid_t expq = bed_.start(options({"--wait", "later"}));
    // Gives expq time to find the entry under its first name; if the file had moved before that,
    // this would test an unknown name instead.
    usleep(400000);
    fs::create_directory(bed_.drop_dir() / "withdrawn");
    fs::rename(bed_.drop_dir() / "later", bed_.drop_dir() / "withdrawn" / "later");
    bed_.record().note_withdrawal({"later", identity_of(st), 6, "e6", 0, 0, std::time(nullptr),
                                   bed_.drop_dir_text() + "withdrawn/later"});
    const expq_result result = bed_.finish(expq);
    // Status 1 and not 2: the entry was found, but it will never be deployed.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("expq: later: withdrawn by root at "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(", now in " + bed_.drop_dir_text() + "withdrawn/later"), std::string::npos)
        << "where it went: " << result.err;
}

TEST_F(FollowProgram, StopsAtCtrlC) {
    testing_support::write_file(log(), header());
    deploy();
    // The plain name is accepted for an entry whose file is called exp5.started.
    const pid_t expq = bed_.start(options({"--follow", "exp5"}));
    // The signal is sent only once expq is following the log, not while it is still starting up.
    ASSERT_TRUE(printed(bed_, header()));
    kill(expq, SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, as a shell reports a program stopped by Ctrl-C.
    EXPECT_EQ(bed_.finish(expq).status, 130);
}

// The keeper gone and no daemon to record its end: nothing will, and expq says so.
TEST_F(FollowProgram, SaysWhenNoDaemonWatchesAndReadsNoFifo) {
    bed_.daemon_leaves();
    // Opening a FIFO for reading normally blocks until someone writes. The log's place is taken by
    // one to show that expq says so and goes on instead of hanging.
    ASSERT_EQ(mkfifo(log().c_str(), 0600), 0);
    deploy();
    // Ended only after deploy(), which needs the pid and start ticks of the process.
    keeper_.end();
    const expq_result result = bed_.run({"--follow", "exp5.started"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("expq: no daemon watches " + bed_.drop_dir_text() + "\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("exp_5.log is not a regular file; it is not read\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("expq: no end recorded: its playbook ended while no daemon watched it\n"),
              std::string::npos)
        << result.err;
}

TEST_F(FollowProgram, NothingToFollow) {
    bed_.drop("broken", "exp_id: 9\nname: x\n");
    struct row {
        std::vector<std::string> args;
        // Looked for anywhere in stderr, so a row may give just a part of the message.
        std::string said;
    } rows[] = {
        {{"--follow", "nothing-here"}, "expq: nothing-here: no such entry in " + bed_.drop_dir_text() + "\n"},
        {{"--wait", "77"}, "expq: no experiment 77 in the queue of " + bed_.drop_dir_text() + " or in the record\n"},
        {{"--follow", "../toflash/exp5.started"}, "no such entry"},
        {{"--follow", "exp5.started"}, "expq: the record holds no deployment of exp5\n"},
        {{"--wait", "broken"}, "expq: broken: refused, not deployed: missing date, time, dir, arch\n"},
    };
    for (const row& r : rows) {
        const expq_result result = bed_.run(r.args);
        // The expected status follows from the message: 2 when the argument names nothing, 1 when
        // the entry exists but can't be followed. exp5.started is such an entry, since SetUp drops
        // its file and this test never calls deploy().
        const bool nothing_of_that_name = r.said.find("no such entry") != std::string::npos ||
                                          r.said.find("no experiment") != std::string::npos;
        EXPECT_EQ(result.status, nothing_of_that_name ? 2 : 1) << r.said;
        EXPECT_NE(result.err.find(r.said), std::string::npos) << result.err;
    }
}

}  // namespace

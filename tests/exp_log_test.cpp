/*
 * Checks what goes into an experiment's log and what can be read back from it. The daemon's notes
 * and the output of the programs share one file, and the notes are told apart by the "==>
 * expdeployd: " at the start of their lines. Some tests build such text by hand and parse or
 * compare it. Others run real shell programs through a run_set and an event_loop into a log_sink,
 * up to its limit or a failed write. The rest take a whole deployment through process_exp and read
 * the log it leaves.
 */
#include "experiment/exp_log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/log_line.hpp"
#include "deploy/deploy.hpp"
#include "deploy/outcome.hpp"
#include "fixture.hpp"
#include "log_reading.hpp"
#include "runs/fan_out.hpp"
#include "runs/log_sink.hpp"
#include "runs/run_set.hpp"

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::logged_deployment;
using testing_support::read_log;
using testing_support::read_whole;
using testing_support::scratch_dir;

namespace {

namespace fs = std::filesystem;

// The log names hosts without their users, so the expected pushes say node1 and node2, not a@node1
// and b@node2. The id gives the file name exp_7.log.
const std::string two_nodes =
    "exp_id: 7\nname: two nodes\ndate: 2000-01-01T00:00\ntime: 0:1\narch: x86\ndir: d\n"
    "nodes: [a@node1, b@node2]\n";

// A wait status as waitpid reports it on Linux: the exit code sits above the low eight bits, so
// code 2 becomes 512. A bare signal number such as SIGKILL stands for a death by that signal.
int exit_status(int code) { return code << 8; }

// The daemon's lines among the programs' output, a second deployment of the
// same id after the first, and a programs' line that only looks like the
// daemon's in its middle.
TEST(ExpLog, ReadsBackEveryDeploymentAmongTheProgramsOutput) {
    const deployable exp = testing_support::deployable_of(two_nodes);
    // Times are seconds since the epoch, so 86400 reads back as 1970-01-02T00:00:00Z. The footer
    // comes 3605 s later with status 2. If the ssh line were taken for a footer, the first
    // deployment would seem to have ended with 0.
    const std::string text = log_header(86400, "two", exp) + "PLAY [exp_7]\n" + log_step("compile", "not needed") +
                             log_step("push to node1", "ended 0") + "ssh: no route ==> expdeployd: playbook ended 0 at x, after 1 s\n" +
                             log_step("push to node2", "stopped at its time limit of 60 s") +
                             log_playbook_started(4242) + "TASK [run]\n" +
                             log_footer(exit_status(2), 86400 + 3605, 3605) + log_header(2 * 86400, "two.again", exp) +
                             log_step("push to node1", "ended 255") + log_playbook_started(4300);
    const std::vector<logged_deployment> read = read_log(text);
    // Each header opens a new record, also when the id is the same and the record before it has no
    // gap after its footer.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].started, "1970-01-02T00:00:00Z");
    EXPECT_EQ(read[0].entry, "two");
    EXPECT_EQ(read[0].compile, "not needed");
    const std::vector<std::pair<std::string, std::string>> pushes = {
        {"node1", "ended 0"}, {"node2", "stopped at its time limit of 60 s"}};
    EXPECT_EQ(read[0].pushes, pushes);
    EXPECT_EQ(read[0].playbook_pid, 4242);
    EXPECT_EQ(read[0].ended, "ended 2");
    EXPECT_EQ(read[0].ran_seconds, 3605);
    EXPECT_EQ(read[1].entry, "two.again");
    EXPECT_EQ(read[1].playbook_pid, 4300);
    // The second deployment has neither a footer nor a compile step. Both stay empty rather than
    // taking over the values of the first, which is how a run without a noted end is recognised.
    EXPECT_FALSE(read[1].ended);
    EXPECT_FALSE(read[1].compile);
}

TEST(ExpLog, LinesAreOneLineEachWhateverTheNameHolds) {
    // A line break inside a name could otherwise start a line that passes for the daemon's own.
    // The bytes E2 80 A8 are the Unicode line separator and are escaped one by one like the
    // control characters. The literal is broken before c because a hex escape takes in every hex
    // digit after it, and c is one.
    const deployable exp = testing_support::deployable_of(
        "exp_id: 3\nname: a\rb\xe2\x80\xa8" "c\ndate: 2000-01-01T00:00\ntime: 0:1\narch: x86\ndir: d\n");
    EXPECT_EQ(log_header(0, "x\ny", exp),
              "==> expdeployd: deployment of x\\x0Ay at 1970-01-01T00:00:00Z\n"
              "==> expdeployd: experiment 3 (a\\x0Db\\xE2\\x80\\xA8c)\n"
              "==> expdeployd: nodes: none\n");
    EXPECT_EQ(wait_status_text(exit_status(0)), "ended 0");
    EXPECT_EQ(wait_status_text(SIGKILL), "ended by signal 9");
}

// A flood stops at the limit, on a line break, with one note; the program is
// not stopped and never sees a failed write.
TEST(LogSink, StopsAtItsLimitWithOneNoteWhileTheProgramGoesOn) {
    scratch_dir dir;
    const fs::path path = dir.path() / "log";
    const owned_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    log_sink sink(fd.get(), path, 4096, nullptr);
    sink.note("==> expdeployd: a note\n");
    // About 209,000 bytes before labelling, far more than the 64 KiB a Linux pipe holds by
    // default. The shell can therefore end only if its output is still read after the limit;
    // otherwise it would block until the time limit.
    const command flood{{"sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo \"line $i\"; i=$((i+1)); done; echo done"},
                        std::nullopt, "flood", &sink, "[node1] "};
    event_loop loop;
    run_set commands(loop);
    EXPECT_TRUE(succeeded(run_one(commands, flood, std::chrono::seconds(60))));
    const std::string text = read_whole(path);
    const std::string note = "==> expdeployd: the log reached its limit of 4 KiB; the programs' further output is "
                             "dropped, they go on running\n";
    // Stops here if the text is too short, as the subtraction below would wrap around and substr
    // would throw.
    ASSERT_GE(text.size(), note.size());
    EXPECT_EQ(text.substr(text.size() - note.size()), note);
    // The limit holds for the programs' output; the closing note may go on top of it.
    EXPECT_LE(text.size(), 4096 + note.size());
    // The first labelled line has to follow the daemon's note directly, with nothing between them.
    EXPECT_EQ(text.rfind("[node1] line 0\n", 100), std::string("==> expdeployd: a note\n").size());
    EXPECT_EQ(text.find("done"), std::string::npos);
    sink.note("==> expdeployd: the footer\n");
    EXPECT_EQ(read_whole(path).substr(text.size()), "==> expdeployd: the footer\n") << "the daemon's notes still go in";
}

// A log that cannot take a write (a full disk) is reported once, with the
// reason, and the program's output, going through a pipe, cannot fail it.
TEST(LogSink, AFailedWriteIsReportedOnceAndTheProgramsGoOn) {
    // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without filling
    // one.
    const owned_fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    std::vector<std::string> faults;
    log_sink sink(full.get(), "/dev/full", 1 << 20,
                  [&](const std::string& line) { faults.push_back(line); });
    // The pauses make the three lines likely to arrive as separate pieces, so that there are later
    // writes which could wrongly report the fault again.
    const command talker{{"sh", "-c", "for i in 1 2 3; do echo $i; sleep 0.05; done"}, std::nullopt, "talker",
                         &sink};
    event_loop loop;
    run_set commands(loop);
    EXPECT_TRUE(succeeded(run_one(commands, talker, std::chrono::seconds(10))));
    EXPECT_EQ(faults, (std::vector<std::string>{"cannot write its log /dev/full: No space left on device; its "
                                                "programs' output is dropped from here on"}));
    EXPECT_FALSE(sink.limit_reached());

    // Output larger than the limit at once, on a full disk: the write fails, no limit is reached.
    log_sink small(full.get(), "/dev/full", 16, nullptr);
    // The first line's 9 bytes fit under the limit of 16, the whole 36 do not. Both conditions
    // meet in one call, and the failed write has to win, since nothing reached the log.
    small.output("one line\nand another past the limit\n");
    EXPECT_TRUE(small.failed());
    EXPECT_FALSE(small.limit_reached());
}

// The daemon's deployment and the playbook's keeper after it write one log:
// a limit reached or a write failed before the keeper starts is said once,
// not again by the keeper, and the keeper's end report says how it left the log.
TEST(LogSink, AKeeperGoesOnFromWhatTheDeploymentFoundInTheLog) {
    scratch_dir dir;
    fs::create_directory(dir.path() / "runs");
    // The folder for the keeper's end report, handed over as a descriptor. It has to stay open
    // through both rounds.
    const owned_fd reports(open((dir.path() / "runs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const fs::path path = dir.path() / "log";
    const owned_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    const owned_fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    // Close to 19,000 bytes, so a single run passes the limit of 4096 several times over, and the
    // playbook's run would do so again.
    const std::string flood = "i=0; while [ $i -lt 2000 ]; do echo \"line $i\"; i=$((i+1)); done";
    // The second round writes to /dev/full alone, so the file checked after the loop holds just
    // what the first round left.
    for (const bool disk_full : {false, true}) {
        SCOPED_TRACE(disk_full ? "a full disk" : "the limit");
        std::vector<std::string> faults;
        log_sink sink(disk_full ? full.get() : file.get(), disk_full ? "/dev/full" : path.string(), 4096,
                      [&](const std::string& line) { faults.push_back(line); });
        event_loop loop;
        run_set commands(loop);
        EXPECT_TRUE(succeeded(run_one(commands, {{"sh", "-c", flood}, std::nullopt, "push", &sink, "[node1] "},
                                           std::chrono::seconds(60))));
        // The state has to be reached before the keeper starts; otherwise the checks below would
        // test the keeper's own finding and not what it was told.
        ASSERT_TRUE(disk_full ? sink.failed() : sink.limit_reached());

        run_set runs(loop, keeper_place{KEEPER_BIN, reports.get()});
        int error = 0;
        std::optional<run_finish> finish;
        testing::internal::CaptureStderr();
        // A run id of 0 means that the start failed, with the reason in error. The same sink is
        // passed on, and with it what the push found out about the log.
        ASSERT_NE(runs.start_kept({{"sh", "-c", flood}, std::nullopt, "playbook", &sink}, "log.end", std::nullopt,
                             std::chrono::seconds(1), [&](run_id, const run_finish& f) { finish = f; }, error),
                  0)
            << error;
        // The end arrives through the loop, so it has to turn until the callback has filled
        // finish.
        loop.run_until([&] { return finish.has_value(); });
        const std::string keeper_said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(finish->report);
        // Exactly one of the two flags is set in each round: a full log is not a failed one, nor
        // the other way round.
        EXPECT_EQ(finish->report->log_full, !disk_full);
        EXPECT_EQ(finish->report->log_failed, disk_full);
        EXPECT_EQ(keeper_said, "");
        // Reaching the limit is noted in the log itself and is no fault, so the callback hears of
        // the failed write alone.
        EXPECT_EQ(faults.size(), disk_full ? 1u : 0u);
    }
    const std::string text = read_whole(path);
    const std::string note = "the log reached its limit of 4 KiB";
    EXPECT_NE(text.find(note), std::string::npos);
    // The first and the last place found are the same, so the note stands there once, although two
    // floods went into this log.
    EXPECT_EQ(text.find(note), text.rfind(note)) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

// Each labelled_lines holds back its own unfinished line. b's x arrives between "tw" and "o", yet
// a's line comes out whole, and lines stand in the order in which they were completed. At the end
// a has nothing left and adds nothing, while b's z gets its label and a line break.
TEST(LabelledLines, EachLineGetsItsLabelAndALastPartialLineIsEnded) {
    scratch_dir dir;
    const fs::path path = dir.path() / "log";
    const owned_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    log_sink sink(fd.get(), path, 1 << 20, nullptr);
    labelled_lines a("[a] "), b("[b] ");
    a.feed("one\ntw", sink);
    b.feed("x", sink);
    a.feed("o\n", sink);
    b.feed("y\nz", sink);
    a.finish(sink);
    b.finish(sink);
    EXPECT_EQ(read_whole(path), "[a] one\n[a] two\n[b] xy\n[b] z\n");
}

TEST(ExpLog, DeploymentNotesEachStepAndHowThePlaybookEnded) {
    fake_bed bed;
    // Both pushes fail, and the deployment is still expected to count as DEPLOYED and to start its
    // playbook.
    setenv("FAKE_SSH_STATUS", "255", 1);
    setenv("FAKE_SSH_SAY", "exp_7 exists, kept as it is", 1);
    setenv("FAKE_PLAYBOOK_STATUS", "2", 1);
    daemon_state state(bed.settings());
    deploy_context context = state.context();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(process_exp(testing_support::deployable_of(two_nodes), context, bed.settings(), nullptr, {"two"}),
              DEPLOYED);
    // Read before await_background takes in the playbook's end, so this copy must lack the footer
    // that the later one has.
    const std::string before_end = read_whole(bed.root() / "logs" / "exp_7.log");
    testing_support::await_background(state);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    unsetenv("FAKE_SSH_SAY");

    EXPECT_EQ(read_log(before_end).at(0).ended, std::nullopt);
    const std::string text = read_whole(bed.root() / "logs" / "exp_7.log");
    const std::vector<logged_deployment> read = read_log(text);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].entry, "two");
    EXPECT_EQ(read[0].compile, "not needed, the arch is not arm");
    const std::vector<std::pair<std::string, std::string>> pushes = {{"node1", "ended 255"}, {"node2", "ended 255"}};
    EXPECT_EQ(read[0].pushes, pushes);
    EXPECT_TRUE(read[0].playbook_pid.has_value());
    EXPECT_EQ(read[0].ended, "ended 2");
    // Pushes side by side, each line under its host's name.
    for (const char* host : {"node1", "node2"})
        EXPECT_NE(text.find(std::string("[") + host + "] exp_7 exists, kept as it is\n"), std::string::npos) << text;
}

TEST(ExpLog, ALogThatCannotBeOpenedIsReportedOnceAndTheDeploymentGoesOn) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // A plain file in place of the folder makes the opening fail with "Not a directory" for any
    // user, where missing permissions would not stop root.
    settings.log_dir = (bed.root() / "file").string();
    testing_support::write_file(settings.log_dir, "");
    daemon_state state(settings);
    deploy_context context = state.context();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(process_exp(testing_support::deployable_of(two_nodes), context, settings), DEPLOYED);
    testing_support::await_background(state);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Just the first line is compared, as more follow. Without a line break, npos + 1 wraps to 0
    // and gives an empty string, so the check fails without throwing.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "expdeployd: experiment 7 (two nodes): the log folder: cannot open " + settings.log_dir +
                  ": Not a directory; its programs write to the daemon's output\n");
    // Said once: not again for the playbook's footer while the fault lasts.
    const std::string fault = "cannot open " + settings.log_dir;
    EXPECT_EQ(err.find(fault), err.rfind(fault)) << err;
    // With no log to take it, the footer goes to the daemon's error output.
    EXPECT_NE(err.find("playbook ended 0 after"), std::string::npos) << err;
    // The last program called is the playbook, so the deployment went all the way through without
    // a log.
    EXPECT_EQ(bed.calls().back().program, "ansible-playbook");
}

}  // namespace

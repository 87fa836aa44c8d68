/*
 * Runs the built expcheck as a child process and holds its exit status, its two output streams and
 * what it leaves in the drop folder against what is expected. The cases that submit do so into a
 * scratch folder of their own, so nothing carries over between them. What expcheck has to notice
 * around it is set up first and is real: a umask it inherits, a lock held on the folder, a record
 * that names a live process. One case calls into the expcheck code directly, to try folder modes
 * and owners without having to create them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <ctime>

#include "base/constants.hpp"
#include "base/owned_fd.hpp"
#include "base/proc_stat.hpp"
#include "expcheck/submit.hpp"
#include "program.hpp"
#include "record/record.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_whole;
using testing_support::run_expcheck;
using testing_support::run_result;
using testing_support::scratch_dir;
using testing_support::write_file;

const fs::path fixtures = FIXTURES_DIR;

// Sorted, as a directory iterator gives entries in no set order and the callers compare whole
// lists. Hidden files are listed too, so a temporary file left beside the copy would fail such a
// comparison.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Another experimenter's check reads the copy, whatever the submitter's umask.
TEST(expcheck_submit, CopyIsReadableByAllUnderAnyUmask) {
    scratch_dir drop;
    // The umask belongs to the whole process and passes to the spawned expcheck. Under 077 a file
    // created with mode 0644 comes out as 0600, so the mode expected below cannot come from a
    // plain create.
    const mode_t saved = umask(077);
    const run_result got = run_expcheck({"-q", "--submit", "--drop-dir", drop.path().string(),
                                         (fixtures / "valid.txt").string()});
    // Put back before the first ASSERT, which leaves the test when it fails: the tests after it
    // would otherwise create their files under 077.
    umask(saved);
    ASSERT_EQ(got.status, 0) << got.err;
    struct stat st {};
    ASSERT_EQ(stat((drop.path() / "valid.txt").c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The daemon's rename to NAME.started would replace the record of the
// experiment deployed earlier under that name.
TEST(expcheck_submit, RefusesANameWhoseStartedRecordIsThere) {
    scratch_dir drop;
    // Passed with its slash, which the message must not double. The test of --past passes its
    // folder without one and expects the same joined form.
    const std::string dir = drop.path().string() + "/";
    write_file(drop.path() / "valid.txt.started", "exp_id: 3\n");
    const run_result got = run_expcheck({"-q", "--submit", "--drop-dir", dir, (fixtures / "valid.txt").string()});
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, "expcheck: " + (fixtures / "valid.txt").string() + ": not submitted: " + dir +
                           "valid.txt.started is there, the record of an earlier experiment of that name, which "
                           "the daemon's rename would replace; give the file another name\n");
    EXPECT_EQ(names_in(drop.path()), std::vector<std::string>{"valid.txt.started"});
    EXPECT_EQ(read_whole(drop.path() / "valid.txt.started"), "exp_id: 3\n");
}

// A file that is not a regular one is refused at once, checked or submitted.
// A user the file system refused is told which group may submit, and how
// an operator lets someone in or opens the folder to the group.
TEST(expcheck_submit, ARefusedUserIsToldWhoMaySubmit) {
    // The group's write bit decides the advice. Modes 0775 and 0770 have it, so the user lacks
    // only membership; 0755 does not, so joining the group would not help and the text gives the
    // commands that open the folder.
    struct row {
        mode_t mode;
        std::string expected;
    } rows[] = {
        {S_IFDIR | S_ISVTX | 0775,
         "; only members of the group expdeployd may submit there (an operator adds one with: adduser NAME expdeployd; "
         "it takes effect at the member's next login)"},
        {S_IFDIR | 0770,
         "; only members of the group expdeployd may submit there (an operator adds one with: adduser NAME expdeployd; "
         "it takes effect at the member's next login)"},
        {S_IFDIR | 0755,
         "; only root may write in /srv/bed/toflash/, not its group expdeployd (an operator opens it to the group "
         "expdeployd with: chgrp expdeployd /srv/bed/toflash/ && chmod 1775 /srv/bed/toflash/)"},
    };
    for (const row& r : rows)
        EXPECT_EQ(expcheck::who_may_submit("/srv/bed/toflash/", r.mode, "root", "expdeployd"), r.expected) << std::oct << r.mode;
}

// Opening a FIFO that has no writer blocks, and /dev/zero has no end to read to. An expcheck
// caught in either would be killed by run_expcheck after 20 s and give 137 (128 + 9), so the
// status 2 also shows that it did not wait.
TEST(expcheck_submit, TakesOnlyARegularFile) {
    scratch_dir scratch;
    const fs::path fifo = scratch.path() / "exp.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(scratch.path() / "drop");
    const std::string drop = (scratch.path() / "drop").string();
    struct row {
        std::string path;
        std::string problem;
    } rows[] = {
        {fifo.string(), "a FIFO, not a regular file: the daemon reads only regular files"},
        {"/dev/zero", "a character device, not a regular file: the daemon reads only regular files"},
        {scratch.path().string(), "a directory, not a regular file: the daemon reads only regular files"},
    };
    for (const row& r : rows) {
        // A check alone and a submission must refuse the file in the same words, with no report
        // begun on the standard output.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--no-queue", r.path},
              std::vector<std::string>{"--submit", "--drop-dir", drop, r.path}}) {
            const run_result got = run_expcheck(args);
            EXPECT_EQ(got.status, 2) << r.path;
            EXPECT_EQ(got.err, "expcheck: " + r.path + ": cannot read: " + r.problem + "\n");
            EXPECT_EQ(got.out, "");
        }
    }
    EXPECT_TRUE(fs::is_empty(drop));
}

// The daemon refuses a description larger than it reads, and nothing else
// about it counts; one of just that size is a description like any other.
TEST(expcheck_submit, RefusesAFileLargerThanTheDaemonReads) {
    scratch_dir scratch;
    fs::create_directory(scratch.path() / "drop");
    const std::string drop = (scratch.path() / "drop").string();
    // Lines of blanks, which the daemon passes over, fill it up to the limit.
    std::string bytes = read_whole(fixtures / "valid.txt");
    while (bytes.size() < expdeployd::MAX_DESCRIPTION_BYTES) bytes += std::string(999, ' ') + "\n";
    // The loop adds 1000 bytes at a time and may overshoot; cutting to one byte under the limit
    // leaves room for the newline, so the file has exactly the limit and ends in a whole line.
    // This needs a valid.txt smaller than the limit, or the cut would take some of its own lines.
    bytes.resize(expdeployd::MAX_DESCRIPTION_BYTES - 1);
    bytes += '\n';
    const fs::path fits = scratch.path() / "fits";
    write_file(fits, bytes);
    const fs::path large = scratch.path() / "large";
    // One empty line more is the only difference from the file that fits, so its size alone can be
    // what is refused.
    write_file(large, bytes + "\n");

    const run_result refused = run_expcheck({"-q", "--no-queue", large.string()});
    // Status 1 stands for a description that was read and refused; the cases where the file cannot
    // be read, or its name cannot be used, expect 2.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, large.string() + ": error: the daemon refuses it: larger than 4 MiB\n");
    const run_result not_submitted = run_expcheck({"-q", "--submit", "--drop-dir", drop, large.string()});
    EXPECT_EQ(not_submitted.status, 1);
    EXPECT_TRUE(fs::is_empty(drop));

    EXPECT_EQ(run_expcheck({"-q", "--no-queue", fits.string()}).status, 0);
    EXPECT_EQ(run_expcheck({"-q", "--submit", "--drop-dir", drop, fits.string()}).status, 0);
    EXPECT_EQ(names_in(drop), std::vector<std::string>{"fits"});
}

TEST(expcheck_submit, PastTakesAStartThatHasPassed) {
    scratch_dir drop;
    const std::string path = (fixtures / "date_past.txt").string();
    const run_result refused = run_expcheck({"-q", "--submit", "--drop-dir", drop.path().string(), path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(":3: error: the start, 2020-03-01 14:30 CET, passed "), std::string::npos)
        << refused.err;
    const run_result placed = run_expcheck({"-q", "--submit", "--past", "--drop-dir", drop.path().string(), path});
    EXPECT_EQ(placed.status, 0) << placed.err;
    // With --past the passed start is not even warned about.
    EXPECT_EQ(placed.err, "");
    // Nothing holds a lock on this folder, so the message must not promise a time.
    EXPECT_NE(placed.out.find("submitted as " + drop.path().string() + "/date_past.txt; no daemon watches " +
                              drop.path().string() + "/, so it is not deployed until one does\n"),
              std::string::npos)
        << placed.out;
    EXPECT_EQ(names_in(drop.path()), std::vector<std::string>{"date_past.txt"});
}

// A daemon watches the folder when it holds its lock: only then is a time promised.
TEST(expcheck_submit, PromisesADeploymentOnlyWhileADaemonWatches) {
    const std::pair<const char*, const char*> rows[] = {
        {"date_past.txt", "; it is due and deployed at the first scan after 5 s (the default settle time)\n"},
        {"valid.txt", "; it starts at 2030-03-01T14:30:00"},
    };
    for (const auto& [fixture, promise] : rows) {
        scratch_dir drop;
        // The child opens the folder for itself and so meets this lock as another's. Declared
        // after drop, the descriptor goes out of scope before the folder does, and the lock has to
        // last until run_expcheck has returned.
        const expdeployd::owned_fd lock(open(drop.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
        const run_result got = run_expcheck(
            {"-q", "--submit", "--past", "--drop-dir", drop.path().string(), (fixtures / fixture).string()});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_NE(got.out.find(promise), std::string::npos) << got.out;
    }
}

// What runs comes from the daemon's record: a running experiment books its
// hosts to its booked end, also when its file has gone from the folder.
TEST(expcheck_submit, ClashesWithWhatTheRecordSaysRuns) {
    scratch_dir scratch;
    const fs::path drop = scratch.path() / "drop", state = scratch.path() / "state";
    fs::create_directory(drop);
    // Arrays, not literals, because posix_spawn takes pointers to char that is not const.
    char sleep[] = "/bin/sleep", seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    pid_t keeper = 0;
    ASSERT_EQ(posix_spawn(&keeper, argv[0], nullptr, nullptr, argv, environ), 0);
    // Begun 60 s ago and booked for 3600 s, the experiment holds its hosts for about 3540 s more,
    // which overlaps a submission that is due now.
    const std::time_t began = std::time(nullptr) - 60;
    {
        // The block ends the record's life before expcheck reads the same state folder.
        expdeployd::daemon_record record(state.string());
        // The host is recorded as NODE2 and the clash is expected on node2: case must not keep the
        // two from matching. The drop folder is empty, hence "its file has gone" in the message.
        const expdeployd::deployment_id id = record.begin_deployment(
            {"exp40", {1, 2, 3}, 40, "long", 0, {"NODE2"}, began, 3600, began + 3600, "./logs/exp_40.log", began});
        // The keeper is not reaped until the end of the test, so its entry in /proc is there to be
        // read. The start ticks tell it from a later process given the same pid.
        record.note_playbook_started(id, {keeper, expdeployd::read_proc_stat(keeper)->start_ticks, began});
    }
    // This --state-dir comes after the one run_expcheck puts first, and replaces it. The same
    // words are run twice; only the keeper's life differs between the runs.
    const std::vector<std::string> submit = {"-q", "--submit", "--past", "--drop-dir", drop.string(),
                                             "--state-dir", state.string(), (fixtures / "date_past.txt").string()};
    const run_result refused = run_expcheck(submit);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(": error: clashes with the running experiment 40 (exp40, its file has gone): both on "
                               "node2 at the same time\n"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(fs::is_empty(drop));
    kill(keeper, SIGKILL);
    // A killed child keeps its pid and its /proc entry as a zombie until it is reaped, so without
    // this wait the second run could still find the keeper. The checks above are EXPECTs, which go
    // on after a failure, so the keeper is killed even then.
    waitpid(keeper, nullptr, 0);
    const run_result placed = run_expcheck(submit);
    EXPECT_EQ(placed.status, 0) << "its keeper has gone: nothing runs; " << placed.err;
    EXPECT_EQ(names_in(drop), std::vector<std::string>{"date_past.txt"});
}

// A terminal title, a bell and a screen clear from a description, or from
// the name of its file, are shown as escapes: none reaches the terminal.
TEST(expcheck_program, NoRawEscapeReachesTheTerminal) {
    scratch_dir scratch;
    const fs::path named = scratch.path() / "\x1b]0;pwned\x07";
    fs::copy_file(fixtures / "escapes.txt", named);
    fs::create_directory(scratch.path() / "drop");
    const std::string drop = (scratch.path() / "drop").string();
    const std::string file = (fixtures / "escapes.txt").string();
    // The raw bytes come in by three ways: the text of the description, the name of its file, and
    // an option that expcheck does not know and may quote back.
    const std::vector<std::vector<std::string>> runs = {
        {"--no-queue", file},
        {"--no-queue", named.string()},
        {"--submit", "--drop-dir", drop, file},
        {"--submit", "--drop-dir", drop, named.string()},
        {"--bogus\x1b[2J"},
    };
    for (const std::vector<std::string>& args : runs) {
        const run_result got = run_expcheck(args);
        for (const std::string* stream : {&got.out, &got.err}) {
            EXPECT_EQ(stream->find('\x1b'), std::string::npos) << *stream;
            EXPECT_EQ(stream->find('\x07'), std::string::npos) << *stream;
        }
        // A run that printed nothing would pass the searches above without showing anything.
        EXPECT_FALSE(got.out.empty() && got.err.empty()) << args.back();
    }
    const run_result report = run_expcheck({"--no-queue", file});
    // The doubled backslash makes these the four visible characters \x1B, not the byte itself: the
    // text must be shown escaped, not dropped.
    EXPECT_NE(report.out.find("== EXP[12] : \\x1B]0;pwned\\x07 blink =="), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("\"node2\" (line 8): \"\\x1B[2J\" (line 8)"), std::string::npos) << report.out;
    const run_result by_name = run_expcheck({"-q", "--no-queue", named.string()});
    // Matched from the last slash on, as the scratch folder's path differs from run to run. One
    // line carries both an escaped file name and an escaped key.
    EXPECT_NE(by_name.err.find("/\\x1B]0;pwned\\x07:9: warning: unknown key \"\\x1B[31mcolour\""), std::string::npos)
        << by_name.err;
}

}  // namespace

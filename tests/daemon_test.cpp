// The built daemon as a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/settings.hpp"
#include "bed/run_info.hpp"
#include "control_client.hpp"
#include "fixture.hpp"
#include "record/reader.hpp"

namespace {

// What a daemon writes when SIGTERM stops it between two scans.
const std::string stopped_on_sigterm =
    "expdeployd: SIGTERM received: stopping once the experiment in progress is finished\n"
    "expdeployd: stopped on SIGTERM; running playbooks go on\n";

namespace fs = std::filesystem;
using testing_support::read_whole;

// The journal's sockets, hidden under an empty folder in a mount namespace
// of the calling process alone; true when there is none to hide.
bool hide_journal() {
    // Has to run in the forked child, since it changes the mounts the calling process sees; the
    // programs that process then executes inherit the view.
    const char* const journal = "/run/systemd/journal";
    struct stat st {};
    if (stat(journal, &st) != 0) return true;
    // The order matters. The process first gets a mount namespace of its own, then makes every
    // mount in it private, and only then covers the journal's folder. Without the second step a
    // shared mount would carry the empty folder back to the machine itself. A failing step skips
    // the rest and gives false.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", journal, "tmpfs", 0, nullptr) == 0;
}

// Starts argv in dir with standard output and error going to files there;
// unreachable_journal: with no journal to send entries to.
pid_t start_in(const fs::path& dir, std::vector<std::string> args, bool unreachable_journal = false) {
    // Returns at once with the child's pid, which the caller has to reap. The environment is
    // inherited here, so a setenv meant for the daemon has to come before this call and may be
    // undone right after it.
    const pid_t pid = fork();
    if (pid == 0) {
        // 125, 126 and 127 tell a failed start from the daemon's own statuses, which are 0, 1 and
        // 2 in these tests. _exit leaves without flushing the stdio buffers copied from the test
        // process.
        if (unreachable_journal && !hide_journal()) _exit(125);
        if (chdir(dir.c_str()) != 0) _exit(126);
        // O_TRUNC empties what an earlier daemon wrote but keeps an existing file's inode, which
        // the journal test depends on. The relative name lands in dir because of the chdir before
        // it.
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        // The pointers refer into args, which this function owns by value, so they stay good until
        // execv. The null pointer at the end is how execv finds the end of the list.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The shipped daemon with an account that exists on every machine, its
// record and its run folder in the scratch directory dir (the defaults would
// be the machine's own).
std::vector<std::string> shipped(const fs::path& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {EXPDEPLOYD_BIN, "--deploy-user", "root", "--state-dir", (dir / "state").string(),
                                     "--run-dir", (dir / "run").string()};
    // The additions come last and so override what stands before them: with an extra --deploy-user
    // nobody, the command line names root first and nobody is used.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Waits without a time limit and returns the raw wait status, to be read with WIFEXITED and
// WEXITSTATUS. For a daemon that might not stop by itself, wait_within is the bounded form.
int wait_for(pid_t pid) {
    int status;
    waitpid(pid, &status, 0);
    return status;
}

// No --drop-dir is given, so the daemon looks for toflash below its working directory, the empty
// scratch folder.
TEST(Daemon, EndsWithStatus1WhenThereIsNoDropFolder) {
    testing_support::scratch_dir dir;
    const int status = wait_for(start_in(dir.path(), shipped(dir.path())));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The start line says where it looked and what it was told.
    const std::string root = fs::canonical(dir.path()).string();
    // The two kinds of path differ here: the drop and log folders are reported resolved, hence the
    // canonical root, while the options are repeated as given, with a slash added to the folders.
    EXPECT_EQ(read_whole(dir.path() / "stderr.txt"),
              "expdeployd " EXPDEPLOYD_VERSION " starting: drop folder " + root + "/toflash/, logs " + root +
                  "/logs/, inventories /etc/ansible/; changed from the defaults: --state-dir=" +
                  (dir.path() / "state/").string() + " --run-dir=" + (dir.path() / "run/").string() +
                  " --deploy-user=root\n" + testing_support::drop_folder_gone(dir.path()));
    EXPECT_EQ(read_whole(dir.path() / "stdout.txt"), "");
}

TEST(Daemon, WritesTheStartMessageOnceIntoAFileAndEndsWhenTheFolderGoes) {
    testing_support::fake_bed bed;
    bed.drop("exp12",
             "exp_id: 12\nname: blink test\ndate: 2000-01-01T00:00\ntime: 01:30\narch: x86\ndir: blink\n"
             "nodes: [led@node1, led@node2]\n");
    const expdeployd::deploy_settings settings = bed.settings();
    // This runs the test build, which takes its paths as plain arguments in a fixed order instead
    // of as options.
    const pid_t daemon = start_in(bed.root(), {EXPDEPLOYD_TEST_BIN, "0", "1", settings.files_root,
                                               settings.playbook_path, settings.inventory_path_format});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(bed.root() / "toflash/exp12.started") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(bed.root() / "toflash/exp12.started"));
    // Let a few more scans pass, then take the drop folder away.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Taking the folder away is what ends this daemon, so the wait below needs no signal. It comes
    // after several scans, so a second deployment would have had time to show.
    fs::remove_all(bed.root() / "toflash");
    const int status = wait_for(daemon);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Comparing the whole output, not searching in it, is what shows that the later scans did not
    // announce the experiment again.
    EXPECT_EQ(read_whole(bed.root() / "stdout.txt"), "Starting deployment of \"[12] blink test\" ...\n");
    EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "stderr.txt")), testing_support::drop_folder_gone(bed.root()));
    const auto calls = bed.calls();
    // Two nodes make two pushes of runuser and ssh each, which is four calls; runuser and
    // ansible-playbook for the playbook make six. The playbook comes last because it waits for the
    // pushes.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls.back().program, "ansible-playbook");
}

// Waits for path to appear, for at most 20 s.
bool appears(const fs::path& path) {
    // The steady clock is not moved when the system time is set, so the limit holds either way.
    // The closing exists() looks once more, and a file that came during the last sleep still
    // counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path);
}

// The id's two digits start at offset 8, just after "exp_id: ". The tests that need a second
// experiment rely on this: replace(8, 2, "13") turns id 12 into 13 and leaves the rest alone.
constexpr char due_description[] =
    "exp_id: 12\nname: blink test\ndate: 2000-01-01T00:00\ntime: 01:30\narch: x86\ndir: blink\n"
    "nodes: [led@node1]\n";

TEST(Daemon, HelpAndVersionPrintAndExit) {
    testing_support::scratch_dir dir;
    // Both starts write to the same two files, so the first one's output has to be read before the
    // second start truncates it.
    int status = wait_for(start_in(dir.path(), {EXPDEPLOYD_BIN, "--help"}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_whole(dir.path() / "stdout.txt").rfind("usage: expdeployd [OPTION]...\n", 0), 0u);
    EXPECT_EQ(read_whole(dir.path() / "stderr.txt"), "");
    status = wait_for(start_in(dir.path(), {EXPDEPLOYD_BIN, "--version"}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_whole(dir.path() / "stdout.txt"), "expdeployd " EXPDEPLOYD_VERSION "\n");
}

TEST(Daemon, AWrongCommandLineEndsWithStatus2AndDeploysNothing) {
    testing_support::fake_bed bed;
    bed.drop("exp12", due_description);
    // Three kinds of mistake: an option that does not exist, a value out of range, and an option
    // whose argument is missing.
    for (const char* bad : {"--bogus", "--scan-interval=0", "-d"}) {
        const int status = wait_for(start_in(bed.root(), {EXPDEPLOYD_BIN, bad}));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const std::string err = testing_support::errors_only(read_whole(bed.root() / "stderr.txt"));
        // The first line tells what was wrong and differs by case, so it is cut off here and only
        // its beginning is checked below. Without a newline, npos + 1 is 0 and the whole text is
        // compared.
        EXPECT_EQ(err.substr(err.find('\n') + 1), "usage: expdeployd [OPTION]...  (expdeployd --help tells more)\n")
            << bad;
        EXPECT_EQ(err.rfind("expdeployd: ", 0), 0u) << err;
        EXPECT_EQ(read_whole(bed.root() / "stdout.txt"), "");
    }
    // The description was due, so only the refused command line can explain that nothing ran and
    // that it kept its name.
    EXPECT_TRUE(bed.calls().empty());
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/exp12"));
}

// The options reach the scan and the deployment: another drop folder,
// files root, playbook, inventory folder, accounts, interval and settle time.
TEST(Daemon, OptionsReplaceTheBuiltInPathsAndAccounts) {
    testing_support::fake_bed bed;
    fs::create_directories(bed.root() / "elsewhere/drop");
    fs::create_directories(bed.root() / "elsewhere/inv");
    testing_support::write_file(bed.root() / "elsewhere/drop/exp12", due_description);
    const std::string here = bed.root().string();
    // The settle time of 0 lets the first scan take a file written a moment ago. The account
    // nobody follows the root that shipped() put in, and replaces it.
    const pid_t daemon = start_in(bed.root(), shipped(bed.root(), {"--drop-dir", here + "/elsewhere/drop",
                                               "--files-root", here + "/files", "--playbook", here + "/run.yml",
                                               "--inventory-dir", here + "/elsewhere/inv", "--deploy-user", "nobody",
                                               "--node-user", "root", "--scan-interval", "1",
                                               "--settle-time", "0"}));
    EXPECT_TRUE(appears(bed.root() / "elsewhere/drop/exp12.started"));
    // runuser and ssh for the push, runuser and ansible-playbook for the playbook.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bed.calls().size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(daemon, SIGTERM);
    wait_for(daemon);
    // The description says led@node1. With --node-user root both the inventory line and the ssh
    // target checked below name root instead.
    EXPECT_EQ(read_whole(bed.root() / "elsewhere/inv/exp_12.hosts"), "[exp_12]\nnode1 ansible_user=root\n");
    const auto calls = bed.calls();
    ASSERT_EQ(calls.size(), 4u);
    const auto holds = [](const testing_support::recorded_call& call, const std::string& arg) {
        return std::find(call.argv.begin(), call.argv.end(), arg) != call.argv.end();
    };
    for (const auto& call : calls) {
        // The push and the playbook both go through runuser, so each of its calls has to name the
        // deploy account. What is neither runuser nor ssh is taken to be the playbook.
        if (call.program == "runuser") {
            EXPECT_EQ(call.argv.at(1), "nobody");
        } else if (call.program == "ssh") {
            EXPECT_TRUE(holds(call, "root@node1"));
        } else {
            EXPECT_TRUE(holds(call, here + "/run.yml"));
            EXPECT_TRUE(holds(call, here + "/elsewhere/inv/exp_12.hosts"));
        }
    }
    // The bed's own toflash lies where the default would point; it is still there, and the only
    // description was taken from the other folder.
    EXPECT_TRUE(fs::exists(bed.root() / "toflash"));
    EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "stderr.txt")), stopped_on_sigterm);
}

// The daemon's command line with the bed's paths, then extra.
std::vector<std::string> on_bed(const testing_support::fake_bed& bed, std::vector<std::string> extra) {
    const std::string root = bed.root().string();
    // No drop folder is named, so the daemon uses toflash in its working directory; the caller has
    // to start it in bed.root(). Settle time 0 makes a file dropped just before the start count at
    // once.
    std::vector<std::string> args = shipped(bed.root(), {"-f", root + "/files/", "-p", root + "/playbook.yml",
                                                        "-i", root + "/ansible", "--settle-time", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Waits until the stand-in playbooks have recorded count calls: a daemon ended
// earlier leaves them running, and one still writing into the bed when the
// test removes it would leave the bed behind.
bool playbooks_recorded(const testing_support::fake_bed& bed, std::size_t count) {
    const auto recorded = [&] {
        const auto calls = bed.calls();
        // count_if gives a signed number, and the cast avoids comparing it with the unsigned
        // count. More calls than asked for are accepted too.
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& call) {
                   return call.program == "ansible-playbook";
               })) >= count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Gives up after 20 s with false and fails nothing by itself, so a caller that needs the calls
    // has to check the result.
    while (!recorded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return recorded();
}

// Ends the count stand-in playbooks sleeping once each has written its pid;
// they are the daemons' orphans, not ours to reap.
void end_sleeping_playbooks(const fs::path& log, std::size_t count) {
    std::vector<pid_t> sleeping;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        // Each round lists the folder from the beginning; without the clear, a pid seen in two
        // rounds would be counted twice.
        sleeping.clear();
        for (const auto& entry : fs::directory_iterator(log)) {
            const std::string name = entry.path().filename().string();
            // The pid is part of the file name: "playbook." has 9 characters, so playbook.4711
            // gives 4711.
            if (name.rfind("playbook.", 0) == 0) sleeping.push_back(std::stoi(name.substr(9)));
        }
        if (sleeping.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    // A shortfall fails the test but does not leave it, so the playbooks that were found are still
    // ended.
    EXPECT_EQ(sleeping.size(), count) << "sleeping playbooks";
    for (const pid_t pid : sleeping) kill(pid, SIGTERM);
}

// One daemon per drop folder, however the folder is named; the lock goes with
// the daemon, even killed, and its playbooks do not keep it.
TEST(Daemon, ASecondDaemonOnTheSameFolderIsRefusedWhileTheFirstLives) {
    testing_support::fake_bed bed;
    setenv("FAKE_PLAYBOOK_SLEEP", "30", 1);
    bed.drop("exp12", due_description);
    // With a day between scans the first daemon does not look again during the test. That is why
    // exp13, dropped later, can only be started by another daemon.
    const pid_t first = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}));
    EXPECT_TRUE(appears(bed.root() / "toflash/exp12.started"));
    // The first daemon keeps writing to the renamed file through its open descriptor. Without the
    // rename, the next start would truncate that file and both daemons' lines would end up in it.
    fs::rename(bed.root() / "stderr.txt", bed.root() / "first-stderr.txt");

    bed.drop("exp13", std::string(due_description).replace(8, 2, "13"));
    const std::string expected = "is already watched by another daemon (pid " + std::to_string(first) +
                                 "); not started\n";
    // The same folder once relative and once absolute: the refusal must not depend on the
    // spelling, while the message repeats the name as it was given, with a slash added.
    for (const std::string& drop_dir : {std::string("toflash"), (bed.root() / "toflash").string()}) {
        const int status = wait_for(start_in(bed.root(), on_bed(bed, {"-d", drop_dir})));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "stderr.txt")), "expdeployd: " + drop_dir + "/ " + expected);
        EXPECT_EQ(read_whole(bed.root() / "stdout.txt"), "");
    }
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/exp13"));

    // SIGKILL leaves the daemon no chance to give up its lock, so only its death can free it. It
    // is reaped before the next start, so the new daemon cannot meet it still alive.
    kill(first, SIGKILL);
    wait_for(first);
    const pid_t next = start_in(bed.root(), on_bed(bed, {"--scan-interval", "1"}));
    EXPECT_TRUE(appears(bed.root() / "toflash/exp13.started"));
    // The tools find its folders as plain absolute paths, its default "./toflash/" too.
    const std::string root = fs::canonical(bed.root()).string();
    EXPECT_TRUE(read_whole(bed.root() / "run/daemon").starts_with("drop_dir=" + root + "/toflash/\nlog_dir=" + root +
                                                                  "/logs/\n"))
        << read_whole(bed.root() / "run/daemon");
    kill(next, SIGTERM);
    wait_for(next);
    // The variable belongs to the test process and would make the playbooks of later tests in it
    // sleep as well.
    unsetenv("FAKE_PLAYBOOK_SLEEP");
    // Read before the playbooks are ended: the stand-in's shell then reports
    // its ended child on the same stream.
    EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "first-stderr.txt")), "");
    EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "stderr.txt")), stopped_on_sigterm);
    // One playbook is left from the killed daemon and one from the next; both have to go before
    // the bed is removed.
    end_sleeping_playbooks(bed.root() / "log", 2);
}

// With standard error on the journal, each of the daemon's own lines goes
// there as an entry of its own; where the journal does not take entries,
// the line carries its priority instead. Otherwise the lines are as they
// always were. The start message on standard output never carries one.
TEST(Daemon, ReportLinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
    enum class stream { stderr_file, stdout_file, none };
    // JOURNAL_STREAM names standard error's file, then standard output's, then nothing. Only the
    // first may bring out priorities; the second shows that the variable being set is not enough.
    for (const stream journal : {stream::stderr_file, stream::stdout_file, stream::none}) {
        testing_support::fake_bed bed;
        // The failing ssh gives a line of error priority, 3, and exp14, which lacks most of its
        // fields, one of warning priority, 4. One run thus shows both prefixes.
        setenv("FAKE_SSH_STATUS", "3", 1);
        bed.drop("exp12", due_description);
        bed.drop("exp14", "exp_id: 14\nname: half\n");
        // The daemon opens both files without creating new ones, so their inodes are known now.
        testing_support::write_file(bed.root() / "stderr.txt", "");
        testing_support::write_file(bed.root() / "stdout.txt", "");
        struct stat st {};
        stat((bed.root() / (journal == stream::stdout_file ? "stdout.txt" : "stderr.txt")).c_str(), &st);
        if (journal == stream::none) {
            unsetenv("JOURNAL_STREAM");
        } else {
            // The form is device:inode in decimal, so device 2049 and inode 131 give 2049:131. The
            // daemon can compare that with its own standard error.
            setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        }
        // The last argument hides the journal's sockets. The lines then cannot leave as entries,
        // and their prefixes show up in the file.
        const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}), true);
        unsetenv("JOURNAL_STREAM");
        EXPECT_TRUE(appears(bed.root() / "toflash/exp12.started"));
        // The push fails with status 3, yet the experiment is marked started and its playbook
        // runs: a failed push is reported and does not end the deployment.
        EXPECT_TRUE(playbooks_recorded(bed, 1));
        kill(daemon, SIGTERM);
        wait_for(daemon);
        const std::string prefix_error = journal == stream::stderr_file ? "<3>" : "";
        const std::string prefix_warning = journal == stream::stderr_file ? "<4>" : "";
        const std::string err = testing_support::errors_only(read_whole(bed.root() / "stderr.txt"));
        EXPECT_NE(err.find(prefix_error + "expdeployd: experiment 12 (blink test): push to node1 ended with status 3 (log: ./logs/exp_12.log)\n"),
                  std::string::npos) << err;
        EXPECT_NE(err.find(prefix_warning + "expdeployd: ./toflash/exp14: refused, not deployed: "), std::string::npos)
            << err;
        if (journal != stream::stderr_file) {
            // Stricter than looking for the two lines without a prefix: no line of the output may
            // carry one.
            EXPECT_EQ(err.find('<'), std::string::npos) << err;
        }
        EXPECT_EQ(read_whole(bed.root() / "stdout.txt"), "Starting deployment of \"[12] blink test\" ...\n");
    }
}

}  // namespace

namespace {

// Waits up to seconds for pid to end; a daemon still running then is killed
// and the answer is -1.
int wait_within(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status;
    // waitpid with WNOHANG gives 0 as long as the process runs, and the loop ends once it has been
    // reaped.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // After SIGKILL the plain waitpid returns soon and leaves no zombie. The -1 cannot
            // pass for a clean end: WIFEXITED is false for it, and shifted right by 8 it is still
            // -1.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

// Both lines name the signal, so a daemon that mixed up SIGINT and SIGTERM would fail the
// comparison.
std::string stop_lines(const std::string& signal) {
    return "expdeployd: " + signal + " received: stopping once the experiment in progress is finished\n" +
           "expdeployd: stopped on " + signal + "; running playbooks go on\n";
}

// A stand-in that the bed's bin folder puts before the usual ones on PATH.
class overriding_program {
public:
    // To be made before the daemon starts, because the child inherits PATH as it is then. It also
    // has to be declared after the bed, so that it is destroyed first and removes its script while
    // the bed still exists.
    overriding_program(const testing_support::fake_bed& bed, const std::string& name, const std::string& script)
        : path_(bed.root() / "bin" / name), old_path_(std::getenv("PATH")) {
        fs::create_directories(path_.parent_path());
        testing_support::write_file(path_, "#!/bin/sh\n" + script);
        fs::permissions(path_, fs::perms(0755));
        // The folder goes in front of the old PATH, so that only the named program is replaced and
        // the others are still found where they were.
        setenv("PATH", (path_.parent_path().string() + ":" + old_path_).c_str(), 1);
    }
    ~overriding_program() {
        setenv("PATH", old_path_.c_str(), 1);
        fs::remove(path_);
    }

private:
    fs::path path_;
    std::string old_path_;
};

std::size_t calls_of(const std::vector<testing_support::recorded_call>& calls, const std::string& program) {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(),
                                                  [&](const auto& call) { return call.program == program; }));
}

TEST(DaemonStop, EachStopSignalEndsThePauseAtOnceWithStatus0) {
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        testing_support::fake_bed bed;
        bed.drop("exp12", due_description);
        // The pause lasts a day, so an end within the 10 s below means that the signal broke it
        // off.
        const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}));
        ASSERT_TRUE(appears(bed.root() / "toflash/exp12.started"));
        kill(daemon, signal);
        const int status = wait_within(daemon, 10);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "stderr.txt")), stop_lines(name));
    }
}

TEST(DaemonStop, PushesInProgressAreFinishedAndFollowedByTheRestButNoNewDescription) {
    testing_support::fake_bed bed;
    const overriding_program slow_ssh(bed, "ssh", "touch \"$FAKE_LOG/../push-started\"; sleep 1; exec " FAKES_DIR "/ssh \"$@\"\n");
    bed.drop("first", due_description);
    bed.drop("second", std::string(due_description).replace(8, 2, "13"));
    const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}));
    ASSERT_TRUE(appears(bed.root() / "push-started"));
    kill(daemon, SIGTERM);
    const int status = wait_within(daemon, 20);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "stderr.txt")), stop_lines("SIGTERM"));
    // Which of the two due descriptions is taken first is not fixed, so the test finds out and
    // expects the other to have stayed.
    const bool first_went = fs::exists(bed.root() / "toflash/first.started");
    const std::string went = first_went ? "first" : "second", stayed = first_went ? "second" : "first";
    EXPECT_TRUE(fs::exists(bed.root() / "toflash" / (went + ".started")));
    EXPECT_TRUE(fs::exists(bed.root() / "toflash" / stayed)) << "no new description once the stop began";
    // The playbook outlives the daemon; give it time to be recorded.
    for (int i = 0; i < 500 && calls_of(bed.calls(), "ansible-playbook") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto calls = bed.calls();
    // Each description has a single node, so one ssh call means one experiment: its push was
    // finished, its playbook followed, and the other was not begun.
    EXPECT_EQ(calls_of(calls, "ssh"), 1u);
    EXPECT_EQ(calls_of(calls, "ansible-playbook"), 1u);
    const std::string out = read_whole(bed.root() / "stdout.txt");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(DaemonStop, CompileInProgressIsStoppedAndTheExperimentDeployedWholeAfterTheRestart) {
    testing_support::fake_bed bed;
    std::string arm(due_description);
    // An arm experiment with a source file has to be compiled before its push, which is the step
    // this test interrupts. The 9 is the length of "arch: x86".
    arm.replace(arm.find("arch: x86"), 9, "arch: arm\nfile: blink.c");
    bed.drop("exp12", arm);
    {
        // Only docker run hangs; other subcommands succeed at once. The 30 s exceed the 15 s
        // allowed below, so the daemon cannot pass by waiting for the compile. The surrounding
        // block ends the override before the second daemon starts.
        const overriding_program slow_docker(
            bed, "docker", "[ \"$1\" = run ] || exit 0\ntouch \"$FAKE_LOG/../compile-started\"; exec sleep 30\n");
        const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}));
        ASSERT_TRUE(appears(bed.root() / "compile-started"));
        kill(daemon, SIGHUP);
        const int status = wait_within(daemon, 15);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    const std::string errors = testing_support::errors_only(read_whole(bed.root() / "stderr.txt"));
    EXPECT_NE(errors.find("expdeployd: experiment 12 (blink test): compile: stopped, as the daemon stops (log: ./logs/exp_12.log)\n"),
              std::string::npos) << errors;
    EXPECT_NE(errors.find("expdeployd: experiment 12 (blink test): not pushed, as the daemon stops during its "
                          "compile; it is deployed at the next start\n"),
              std::string::npos) << errors;
    // The slow docker records nothing, so an empty list means that neither a push nor a playbook
    // was attempted.
    EXPECT_TRUE(bed.calls().empty());
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/exp12"));
    EXPECT_TRUE(fs::is_empty(bed.root() / "ansible")) << "neither the inventory nor its draft";

    const pid_t again = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}));
    ASSERT_TRUE(appears(bed.root() / "toflash/exp12.started"));
    kill(again, SIGTERM);
    // The raw wait status is compared: 0 stands for a normal exit with status 0, while a signal or
    // the -1 of a timeout fails.
    ASSERT_EQ(wait_within(again, 10), 0);
    for (int i = 0; i < 500 && calls_of(bed.calls(), "ansible-playbook") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto calls = bed.calls();
    // The interrupted compile left no record, so this one call is the second daemon's. The
    // experiment was compiled again from the start, not resumed.
    EXPECT_EQ(calls_of(calls, "docker"), 1u);
    EXPECT_EQ(calls_of(calls, "ssh"), 1u);
    EXPECT_EQ(calls_of(calls, "ansible-playbook"), 1u);
}

}  // namespace

namespace {

// A second SIGTERM stops the pushes in progress at once: nothing is marked
// started, and the daemon says what was left undone and exits 0.
TEST(DaemonStop, ASecondSignalStopsThePushesAtOnceAndMarksNothing) {
    testing_support::fake_bed bed;
    setenv("FAKE_SSH_HANG", "node1", 1);
    bed.drop("exp12", due_description);
    // The long push timeout keeps the daemon from ending the hanging push by itself, so only the
    // second signal can be what stops it.
    const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400", "--push-timeout", "600"}));
    // Waits for the recorded pids as well as for the call, because the end of the test checks that
    // those very processes are gone.
    const auto hung = [&] {
        for (const auto& call : bed.calls())
            if (call.program == "ssh" && !call.pids.empty()) return true;
        return false;
    };
    for (int i = 0; i < 500 && !hung(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(hung());
    kill(daemon, SIGTERM);
    // Signals of one kind do not queue: a second SIGTERM sent while the first is still pending
    // would merge with it. The pause lets the daemon take the first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(waitpid(daemon, nullptr, WNOHANG), 0) << "the first signal lets the pushes finish";
    const auto second = std::chrono::steady_clock::now();
    kill(daemon, SIGTERM);
    const int status = wait_within(daemon, 15);
    // The 8 s leave room for the 5 s between TERM and KILL, but are far below the 600 s of the
    // push timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(8)) << "TERM, then KILL 5 s later";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string err = testing_support::errors_only(read_whole(bed.root() / "stderr.txt"));
    EXPECT_NE(err.find("expdeployd: second SIGTERM received: stopping the pushes in progress now; nothing more is "
                       "deployed or marked started\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("expdeployd: experiment 12 (blink test): its pushes were stopped by a second stop signal; not "
                       "marked started, it is deployed at the next start\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/exp12"));
    EXPECT_EQ(calls_of(bed.calls(), "ansible-playbook"), 0u);
    // The daemon's exit alone would not show this: a push left behind could still be writing to
    // its node.
    for (const auto& call : bed.calls())
        for (pid_t pid : call.pids) EXPECT_TRUE(testing_support::process_ends(pid));
}

// The drop folder moved away and made anew: the daemon takes the lock on the
// new one and scans it, so a second daemon cannot; a folder that another
// daemon holds makes it stop with one line.
TEST(Daemon, ADropFolderMadeAnewIsLockedInTurnOrTheDaemonStops) {
    testing_support::fake_bed bed;
    const pid_t first = start_in(bed.root(), on_bed(bed, {"--scan-interval", "1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::rename(bed.root() / "toflash", bed.root() / "toflash.old");
    fs::create_directory(bed.root() / "toflash");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bed.drop("exp12", due_description);
    EXPECT_TRUE(appears(bed.root() / "toflash/exp12.started")) << "the new folder is scanned";
    fs::rename(bed.root() / "stderr.txt", bed.root() / "first-stderr.txt");
    const pid_t second = start_in(bed.root(), on_bed(bed, {"--scan-interval", "1"}));
    EXPECT_EQ(wait_within(second, 10) >> 8, 1) << "refused: the first daemon holds the new folder";
    EXPECT_NE(read_whole(bed.root() / "stderr.txt").find("is already watched by another daemon (pid " +
                                                          std::to_string(first) + ")"),
              std::string::npos);

    // Again, with another daemon on the new folder before the first looks:
    // the first is held still until the other has its folders (its run info
    // is written once it holds every lock).
    kill(first, SIGSTOP);
    fs::rename(bed.root() / "toflash", bed.root() / "toflash.older");
    fs::create_directory(bed.root() / "toflash");
    // (with a record and a run folder of its own: those are the first one's)
    const pid_t third = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400", "--state-dir",
                                                          (bed.root() / "state3").string(), "--run-dir",
                                                          (bed.root() / "run3").string()}));
    EXPECT_TRUE(appears(bed.root() / "run3/daemon"));
    kill(first, SIGCONT);
    EXPECT_EQ(wait_within(first, 10) >> 8, 1) << "the first daemon stops";
    EXPECT_NE(read_whole(bed.root() / "first-stderr.txt").find("now names a folder that another daemon watches (pid " +
                                                                std::to_string(third) + "); stopping\n"),
              std::string::npos)
        << read_whole(bed.root() / "first-stderr.txt");
    kill(third, SIGTERM);
    wait_within(third, 10);
    playbooks_recorded(bed, 1);
}

// A record and a run folder are one daemon's: a second one with a drop
// folder of its own but the first one's state and run folders stops before
// it opens the record, replaces the control socket or rewrites the run info,
// and the first one's experiment runs on, cancelled by it as before.
TEST(Daemon, ASecondDaemonOnTheSameStateAndRunFoldersStopsBeforeTouchingThem) {
    testing_support::fake_bed bed;
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    bed.drop("exp12", due_description);
    const pid_t first = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}));
    ASSERT_TRUE(appears(bed.root() / "toflash/exp12.started"));
    ASSERT_TRUE(playbooks_recorded(bed, 1));
    fs::rename(bed.root() / "stderr.txt", bed.root() / "first-stderr.txt");
    struct stat info_before {}, socket_before {};
    ASSERT_EQ(stat((bed.root() / "run/daemon").c_str(), &info_before), 0);
    ASSERT_EQ(stat((bed.root() / "run/control").c_str(), &socket_before), 0);
    const std::string info = read_whole(bed.root() / "run/daemon");

    fs::create_directory(bed.root() / "toflash2");
    testing_support::write_file(bed.root() / "toflash2/exp13", std::string(due_description).replace(8, 2, "13"));
    const int status = wait_within(start_in(bed.root(), on_bed(bed, {"-d", "toflash2"})), 20);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "stderr.txt")),
              "expdeployd: another daemon (pid " + std::to_string(first) + ") uses the state folder " +
                  (bed.root() / "state/").string() + " and the run folder " + (bed.root() / "run/").string() +
                  ": give this one its own --state-dir and --run-dir; not started\n");
    EXPECT_EQ(read_whole(bed.root() / "stdout.txt"), "");
    EXPECT_TRUE(fs::exists(bed.root() / "toflash2/exp13")) << "nothing deployed";
    EXPECT_EQ(calls_of(bed.calls(), "ansible-playbook"), 1u);
    struct stat info_after {}, socket_after {};
    ASSERT_EQ(stat((bed.root() / "run/daemon").c_str(), &info_after), 0);
    ASSERT_EQ(stat((bed.root() / "run/control").c_str(), &socket_after), 0);
    EXPECT_EQ(info_after.st_ino, info_before.st_ino) << "the run info is the first one's";
    EXPECT_EQ(read_whole(bed.root() / "run/daemon"), info);
    EXPECT_EQ(socket_after.st_ino, socket_before.st_ino) << "the control socket is the first one's";
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first daemon goes on";

    // Its experiment runs until the first daemon ends it, on its owner's cancel.
    fs::create_directory(bed.root() / "tools");
    const pid_t cancel = start_in(bed.root() / "tools", {EXPCANCEL_BIN, "--wait", "30", "--drop-dir",
                                                         (bed.root() / "toflash").string(), "--run-dir",
                                                         (bed.root() / "run").string(), "12"});
    const int cancelled = wait_within(cancel, 60);
    EXPECT_TRUE(WIFEXITED(cancelled) && WEXITSTATUS(cancelled) == 0)
        << cancelled << read_whole(bed.root() / "tools/stderr.txt");
    EXPECT_NE(read_whole(bed.root() / "tools/stdout.txt").find("stopped experiment 12\n"), std::string::npos)
        << read_whole(bed.root() / "tools/stdout.txt");
    EXPECT_NE(read_whole(bed.root() / "logs/exp_12.log").find("cancelled by root"), std::string::npos)
        << read_whole(bed.root() / "logs/exp_12.log");
    kill(first, SIGTERM);
    EXPECT_EQ(wait_within(first, 20) >> 8, 0);
    unsetenv("FAKE_PLAYBOOK_SLEEP");
}

// A daemon that has just started holds the drop folder's lock a moment
// before its run folder names it (it opens its record first): expcancel
// waits for it rather than saying that it takes no requests there.
TEST(Daemon, ExpcancelWaitsForADaemonThatHasJustStartedToTellItsRunFolder) {
    testing_support::fake_bed bed;
    const fs::path run = bed.root() / "run";
    fs::create_directories(run);
    // This process stands for the daemon: it holds the lock, and tells its run folder a second later.
    const expdeployd::owned_fd lock(open((bed.root() / "toflash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    fs::create_directory(bed.root() / "tools");
    const pid_t cancel = start_in(bed.root() / "tools", {EXPCANCEL_BIN, "--wait", "20", "--drop-dir",
                                                         (bed.root() / "toflash").string(), "--run-dir", run.string(),
                                                         "12"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    testing_support::write_file(run / "daemon",
                                expdeployd::format_run_info({fs::canonical(bed.root()).string() + "/toflash/",
                                                             fs::canonical(bed.root()).string() + "/logs/",
                                                             fs::canonical(bed.root()).string() + "/state/", getpid(),
                                                             false, expdeployd::SETTLE_SECONDS, ""}));
    const int status = wait_within(cancel, 60);
    const std::string err = read_whole(bed.root() / "tools/stderr.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    // No socket stands behind this one: expcancel got as far as trying it.
    EXPECT_NE(err.find("cannot reach the daemon at " + run.string() + "/control"), std::string::npos) << err;
    EXPECT_EQ(err.find("takes no requests"), std::string::npos) << err;
}

// Settings that cannot work are refused before the first scan.
TEST(Daemon, ADeployAccountThatDoesNotExistIsRefusedAtStart) {
    testing_support::fake_bed bed;
    bed.drop("exp12", due_description);
    const int status = wait_for(start_in(bed.root(), on_bed(bed, {"--deploy-user", "no-such-account-here"})));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The whole of standard error is compared, start line included if there were one: the account
    // is refused before the daemon announces itself.
    EXPECT_EQ(read_whole(bed.root() / "stderr.txt"),
              "expdeployd: the deploy account 'no-such-account-here' does not exist; not started\n");
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/exp12"));
}

// A service manager's notify socket, bound by the test, and what the daemon
// sends it.
class notify_socket {
public:
    // Bound in the constructor, so that the daemon, started later, finds the socket there and its
    // notices queue until they are read.
    explicit notify_socket(const fs::path& path) : path_(path), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path.string());
    }
    // Closes the descriptor only; the socket's file stays on disk and goes with the folder it is
    // in.
    ~notify_socket() { close(fd_); }
    // A copy would close the same descriptor a second time, possibly after the number had been
    // given to another file.
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;

    // The next notice, or nothing when none came within the time given.
    std::optional<std::string> next(std::chrono::milliseconds within) {
        pollfd ready{fd_, POLLIN, 0};
        // poll gives 1 when a notice is waiting, 0 when the time has run out and -1 on an error;
        // the last two both count as no notice.
        if (poll(&ready, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
        char notice[4096];
        // On a datagram socket one recv takes exactly one notice, so two notices never run
        // together in the buffer.
        const ssize_t size = recv(fd_, notice, sizeof notice, 0);
        return size < 0 ? std::nullopt : std::optional<std::string>(std::string(notice, static_cast<std::size_t>(size)));
    }

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_;
};

// The daemon under a service manager: READY=1 once the first scan has
// deployed, the queue in STATUS=, WATCHDOG=1 when the manager watches it
// (WATCHDOG_USEC) and never otherwise, STOPPING=1 at SIGTERM.
TEST(DaemonService, TellsTheManagerItIsReadyHowTheQueueStandsThatItLivesAndThatItStops) {
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "watched" : "not watched");
        testing_support::fake_bed bed;
        setenv("FAKE_PLAYBOOK_SLEEP", "30", 1);
        // One description is due and its playbook sleeps, the other is dated 2999: together they
        // give the "1 waiting, 1 running, 0 held" expected below.
        bed.drop("exp12", due_description);
        bed.drop("later", "exp_id: 13\nname: later\ndate: 2999-01-01T00:00\ntime: 00:01\narch: x86\ndir: d\n");
        notify_socket manager(bed.root() / "notify");
        setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
        // The interval is in microseconds, so this is 0.2 s; the daemon beats at half of it, every
        // 0.1 s.
        if (watched) setenv("WATCHDOG_USEC", "200000", 1);
        // WATCHDOG_PID names the one process that is watched. A value left from a manager running
        // the tests would not fit the daemon.
        unsetenv("WATCHDOG_PID");
        const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "1"}));
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("FAKE_PLAYBOOK_SLEEP");

        std::vector<std::string> notices;
        bool started_when_ready = false;
        std::size_t statuses = 0, beats = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (statuses < 3 && std::chrono::steady_clock::now() < deadline) {
            // The short wait lets the loop look at its deadline again even when the daemon stays
            // silent.
            const std::optional<std::string> notice = manager.next(std::chrono::milliseconds(500));
            if (!notice) continue;
            // Looked up at the moment the notice arrives; checked after the loop, the file would
            // be there even if READY=1 had come too early.
            if (notice->starts_with("READY=1\n")) started_when_ready = fs::exists(bed.root() / "toflash/exp12.started");
            if (notice->find("STATUS=") != std::string::npos) ++statuses;
            if (*notice == "WATCHDOG=1") ++beats;
            notices.push_back(*notice);
        }
        ASSERT_GE(notices.size(), 3u);
        // READY=1 need not be the very first notice: a longer start-up allowance or a watchdog
        // beat may come before it while the first scan works.
        EXPECT_TRUE(notices[0].starts_with("READY=1\nSTATUS=1 waiting, 1 running, 0 held; last scan ") ||
                    notices[0].starts_with("EXTEND_TIMEOUT_USEC=") || notices[0].starts_with("WATCHDOG=1\n"))
            << notices[0];
        EXPECT_TRUE(started_when_ready) << "READY=1 before the first scan had deployed";
        EXPECT_EQ(std::count_if(notices.begin(), notices.end(), [](const std::string& n) { return n.starts_with("READY=1"); }),
                  1);
        // The search runs backwards for the last notice that begins with STATUS=, which is a later
        // scan's and not the one sent together with READY=1.
        const auto last_status = std::find_if(notices.rbegin(), notices.rend(),
                                              [](const std::string& n) { return n.starts_with("STATUS="); });
        ASSERT_NE(last_status, notices.rend());
        EXPECT_TRUE(last_status->starts_with("STATUS=1 waiting, 1 running, 0 held; last scan ")) << *last_status;
        // Three scans 1 s apart: the watchdog's beats come every 0.1 s.
        if (watched) {
            // The first and third status are about 2 s apart, enough for some 20 beats; half of
            // that is asked for, to allow for a slow machine.
            EXPECT_GE(beats, 10u);
        } else {
            EXPECT_EQ(beats, 0u);
        }

        kill(daemon, SIGTERM);
        std::optional<std::string> stopping;
        // Status lines and beats still queued are read and dropped until STOPPING=1 comes. Silence
        // for 10 s leaves stopping empty, which the assertion below reports.
        while (!stopping || !stopping->starts_with("STOPPING=1"))
            if (!(stopping = manager.next(std::chrono::seconds(10)))) break;
        ASSERT_TRUE(stopping.has_value()) << "no STOPPING=1";
        EXPECT_EQ(*stopping, "STOPPING=1\nSTATUS=stopping on SIGTERM: finishing the experiment in progress; running "
                             "playbooks go on");
        const int status = wait_within(daemon, 10);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(testing_support::errors_only(read_whole(bed.root() / "stderr.txt")), stop_lines("SIGTERM"));
        // Done in each round, as each has a bed of its own and a playbook still sleeping in it.
        end_sleeping_playbooks(bed.root() / "log", 1);
    }
}

}  // namespace

namespace {

// The footer comes within a second of the playbook's end, with the real end
// time, though the daemon pauses for a day between its scans.
TEST(Daemon, APlaybooksEndIsNotedWithinASecondWhileTheDaemonPauses) {
    testing_support::fake_bed bed;
    setenv("FAKE_PLAYBOOK_SLEEP", "1", 1);
    bed.drop("exp12", due_description);
    const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}));
    ASSERT_TRUE(appears(bed.root() / "toflash/exp12.started"));
    const auto deployed = std::chrono::steady_clock::now();
    const fs::path log = bed.root() / "logs/exp_12.log";
    // Reads the log afresh at each call; the 0 in the text is the playbook's exit status, so a
    // failed playbook would not match.
    const auto footer = [&] { return read_whole(log).find("==> expdeployd: playbook ended 0 at ") != std::string::npos; };
    while (!footer() && std::chrono::steady_clock::now() - deployed < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken before the signal, so that the time the daemon needs to stop is not counted.
    const auto noted = std::chrono::steady_clock::now() - deployed;
    kill(daemon, SIGTERM);
    wait_for(daemon);
    EXPECT_TRUE(footer());
    // One second of playbook, at most a second to note it, and the bed's own slowness.
    EXPECT_LT(noted, std::chrono::milliseconds(3000));
}

}  // namespace

namespace {

// The status page follows the deployment: written after the scan that
// deploys, again once the playbook has ended.
TEST(Daemon, TheStatusPageFollowsTheDeployment) {
    testing_support::fake_bed bed;
    // The playbook runs for 2 s so that the page stands in the running state long enough to be
    // caught by a look every 20 ms.
    setenv("FAKE_PLAYBOOK_SLEEP", "2", 1);
    const fs::path page = bed.root() / "www" / "index.html";
    fs::create_directories(page.parent_path());
    bed.drop("exp12", due_description);
    const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "1", "--status-page", page.string()}));
    // Reads the page anew up to 500 times, 20 ms apart, which makes about 10 s. It answers false
    // instead of failing, so that the caller can add the page to its message.
    const auto shows = [&](const std::string& part) {
        for (int i = 0; i < 500; ++i) {
            if (read_whole(page).find(part) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    // Its bar, of the state it stands in.
    EXPECT_TRUE(shows("class=\"bar state-running\" data-id=\"12\""));
    // Has to come after the check for the running state, since the two states replace each other
    // on the same bar.
    EXPECT_TRUE(shows("class=\"bar state-ended-ok\" data-id=\"12\"")) << read_whole(page).substr(0, 400);
    kill(daemon, SIGTERM);
    wait_for(daemon);
    // No address may appear anywhere in the page, not even in a link, so it can be shown without
    // reaching another host.
    EXPECT_EQ(read_whole(page).find("http"), std::string::npos) << "nothing loaded from elsewhere";
}

// The daemon serves requests while it deploys: its owner's cancel, sent
// while the experiment's push runs, is answered before the push has ended,
// and the playbook never starts.
TEST(DaemonCancel, ACancelDuringThePushesIsAnsweredAtOnceAndNoPlaybookStarts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner and ask as that owner";
    testing_support::fake_bed bed;
    constexpr uid_t owner = 1201;
    setenv("FAKE_SSH_SECONDS", "5", 1);
    bed.drop("exp12", due_description);
    ASSERT_EQ(chown((bed.root() / "toflash/exp12").c_str(), owner, owner), 0);
    // The owner reaches the control socket through the bed.
    fs::permissions(bed.root(), fs::perms::others_exec, fs::perm_options::add);
    const pid_t daemon = start_in(bed.root(), on_bed(bed, {"--scan-interval", "86400"}));
    testing_support::late_request request(bed.root() / "log", "ssh", "", bed.root() / "run/control", "exp12", owner,
                                          bed.root() / "answer");
    const std::optional<testing_support::heard_answer> answer = request.answer();
    ASSERT_TRUE(appears(bed.root() / "toflash/exp12.started"));
    kill(daemon, SIGTERM);
    ASSERT_EQ(wait_within(daemon, 20), 0);

    ASSERT_TRUE(answer) << "no answer heard";
    EXPECT_EQ(answer->text,
              "stopping experiment 12 (blink test): it is being deployed; its pushes end, its playbook is not started\n");
    const auto calls = bed.calls();
    std::vector<std::string> programs;
    for (const auto& call : calls) programs.push_back(call.program);
    EXPECT_EQ(programs, (std::vector<std::string>{"runuser", "ssh"})) << "only the push";
    ASSERT_TRUE(calls.size() == 2u && calls[1].end_ns);
    EXPECT_LT(answer->at_ns, *calls[1].end_ns) << "answered only once the push had ended";
    EXPECT_NE(read_whole(bed.root() / "logs/exp_12.log")
                  .find("==> expdeployd: cancelled by uid 1201 during its deployment; playbook not started\n"),
              std::string::npos);
    expdeployd::record_reader reader((bed.root() / "state/expdeployd.db").string());
    const auto recorded = reader.deployments();
    ASSERT_TRUE(recorded && recorded->size() == 1u);
    EXPECT_EQ(recorded->at(0).cancelled_by, owner);
    EXPECT_FALSE(recorded->at(0).playbook);
}

}  // namespace

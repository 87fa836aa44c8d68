// Faults met while the daemon runs: each leaves the daemon scanning, reports
// clearly and loses no description.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <csignal>

#include "daemon/scan.hpp"
#include "deploy/outcome.hpp"
#include "experiment/reader.hpp"
#include "runs/fan_out.hpp"
#include "support.hpp"

namespace {

using namespace reliability;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using testing_support::fake_bed;

class Fault : public testing::Test {
protected:
    // As the daemon's main does: a reader that went away must not end the process.
    void SetUp() override { old_sigpipe_ = std::signal(SIGPIPE, SIG_IGN); }
    // Background playbooks still running would outlive the scratch bed.
    void TearDown() override {
        testing_support::await_background(memory_);
        wait_for(children_ended, 10);
        std::signal(SIGPIPE, old_sigpipe_);
    }

    // The calls recorded once every background command has ended.
    std::vector<testing_support::recorded_call> calls() const {
        EXPECT_TRUE(wait_for(children_ended, 10)) << "a background command did not end";
        return bed_.calls();
    }

    // One scan, with what it wrote on standard error.
    std::string scan(const expdeployd::deploy_settings& settings) {
        CaptureStderr();
        CaptureStdout();
        expdeployd::check_files(memory_, settings);
        stdout_ += GetCapturedStdout();
        return testing_support::errors_only(GetCapturedStderr());
    }
    std::string scan() { return scan(bed_.settings()); }

    fs::path drop_path(const std::string& name) const { return bed_.root() / "toflash" / name; }

    // A description dropped after the fault is deployed by the next scan.
    void expect_keeps_scanning(const expdeployd::deploy_settings& settings) {
        const int playbooks = count_calls(calls(), "runuser");
        bed_.drop("afterwards", description(900, PAST));
        scan(settings);
        EXPECT_TRUE(fs::exists(drop_path("afterwards.started")));
        EXPECT_FALSE(fs::exists(drop_path("afterwards")));
        EXPECT_EQ(count_calls(calls(), "runuser"), playbooks + 1);
    }

    fake_bed bed_;
    expdeployd::daemon_state memory_{bed_.settings()};
    std::string stdout_;

private:
    void (*old_sigpipe_)(int) = SIG_DFL;
};

// Each of the two descriptions names the other as its source file; the stand-in
// compiler removes that file. Whichever the scan takes first removes the other
// after the listing has read it (a folder this small is read in one go), so the
// scan meets exactly one vanished entry, whatever order the listing gives.
TEST_F(Fault, DescriptionVanishingAfterTheListingIsSkippedAndTheScanGoesOn) {
    setenv("PATH", (std::string(RELIABILITY_FAKES_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
    bed_.drop("first", description(1, PAST, "arch: arm\nfile: second\n"));
    bed_.drop("second", description(2, PAST, "arch: arm\nfile: first\n"));
    bed_.drop("third", description(3, PAST));
    const std::string errors = scan();

    const bool first_ran = fs::exists(drop_path("first.started"));
    const std::string vanished = first_ran ? "second" : "first";
    EXPECT_NE(first_ran, fs::exists(drop_path("second.started")));
    EXPECT_FALSE(fs::exists(drop_path(vanished)));
    EXPECT_FALSE(fs::exists(drop_path(vanished + ".started")));
    EXPECT_TRUE(fs::exists(drop_path("third.started")));
    EXPECT_EQ(errors, "Error while opening the file.\n: No such file or directory\n"
                      "expdeployd: cannot open description ./toflash/" + vanished +
                      ": No such file or directory; skipped\n");
    EXPECT_EQ(count_calls(calls(), "docker"), 1);
    EXPECT_EQ(count_of(stdout_, "Starting deployment"), 2u);

    EXPECT_EQ(scan(), "");
    expect_keeps_scanning(bed_.settings());
}

TEST_F(Fault, FailedRenameIsReportedOnceAndNotDeployedAgain) {
    fs::create_directory(drop_path("blocked.started"));
    testing_support::write_file(drop_path("blocked.started") / "content", "x");
    bed_.drop("blocked", description(5, PAST));

    const std::string errors = scan();
    EXPECT_EQ(errors, "expdeployd: cannot rename ./toflash/blocked to ./toflash/blocked.started: "
                      "Is a directory; it will not be deployed again\n");
    EXPECT_EQ(count_calls(calls(), "ansible-playbook"), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scan(), "");
    // A daemon started afresh, with nothing in memory, knows it from the record.
    {
        expdeployd::daemon_state restarted(bed_.settings());
        CaptureStderr();
        CaptureStdout();
        expdeployd::check_files(restarted, bed_.settings());
        stdout_ += GetCapturedStdout();
        EXPECT_EQ(testing_support::errors_only(GetCapturedStderr()), "");
    }
    EXPECT_EQ(count_calls(calls(), "ansible-playbook"), 1);
    EXPECT_EQ(count_of(stdout_, "Starting deployment"), 1u);
    EXPECT_TRUE(fs::exists(drop_path("blocked")));

    // A new file under the same name is a new description: deployed once more.
    bed_.drop("blocked.new", description(6, PAST));
    fs::rename(drop_path("blocked.new"), drop_path("blocked"));
    EXPECT_EQ(count_of(scan(), "cannot rename ./toflash/blocked "), 1u);
    EXPECT_EQ(scan(), "");
    EXPECT_EQ(count_calls(calls(), "ansible-playbook"), 2);
    expect_keeps_scanning(bed_.settings());
}

TEST_F(Fault, MissingInventoryDirectoryHoldsThePlaybookUntilItExists) {
    expdeployd::deploy_settings settings = bed_.settings();
    const fs::path inventories = bed_.root() / "later";
    settings.inventory_path_format = (inventories / "exp_%d.hosts").string();
    bed_.drop("waiting", description(7, PAST, "nodes: [a@h1, b@h2]\n"));

    EXPECT_EQ(scan(settings), "expdeployd: experiment 7 (exp 7): cannot write inventory " +
                                  (inventories / "exp_7.hosts").string() +
                                  ": No such file or directory; nothing pushed, tried again at the next scan\n");
    EXPECT_EQ(scan(settings), "") << "reported once while the description stays as it is";
    EXPECT_TRUE(fs::exists(drop_path("waiting")));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(count_of(stdout_, "Starting deployment"), 0u);

    fs::create_directory(inventories);
    EXPECT_EQ(scan(settings), "");
    EXPECT_TRUE(fs::exists(drop_path("waiting.started")));
    EXPECT_EQ(testing_support::read_whole(inventories / "exp_7.hosts"),
              "[exp_7]\nh1 ansible_user=pi\nh2 ansible_user=pi\n");
    EXPECT_EQ(count_calls(calls(), "ansible-playbook"), 1);
    EXPECT_EQ(count_calls(calls(), "ssh"), 2);
    expect_keeps_scanning(settings);
}

// Runs body in a child process with a mount namespace of its own, so that the
// test can mount file systems that nobody else sees. Answers false (and the
// test skips) when the system does not allow it.
bool in_mount_namespace(const std::function<int()>& body, int& status) {
    if (geteuid() != 0) return false;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        std::fflush(nullptr);
        _exit(body());
    }
    waitpid(pid, &status, 0);
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 77);
}

// Lets the child's background playbooks end, then copies what the inventory
// directory holds to where the test process can see it.
int copy_inventory(const fake_bed& bed, int id) {
    if (!wait_for(children_ended, 10)) return 6;
    const fs::path inventory = bed.root() / "ansible" / ("exp_" + std::to_string(id) + ".hosts");
    std::error_code error;
    fs::copy_file(inventory, bed.root() / "inventory-seen", error);
    return 0;
}

TEST_F(Fault, ReadOnlyInventoryDirectoryHoldsThePlaybookUntilWritable) {
    bed_.drop("waiting", description(8, PAST, "nodes: [a@h1]\n"));
    const fs::path inventories = bed_.root() / "ansible";
    int status = 0;
    CaptureStderr();
    const bool ran = in_mount_namespace([&] {
        if (mount("tmpfs", inventories.c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0755") != 0) return 77;
        expdeployd::check_files(memory_, bed_.settings());
        if (!fs::exists(drop_path("waiting"))) return 3;
        if (mount(nullptr, inventories.c_str(), nullptr, MS_REMOUNT, "size=64k,mode=0755") != 0) return 4;
        expdeployd::check_files(memory_, bed_.settings());
        return copy_inventory(bed_, 8);
    }, status);
    const std::string errors = testing_support::errors_only(GetCapturedStderr());
    if (!ran) GTEST_SKIP() << "needs root and a mount namespace of its own";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(errors, "expdeployd: experiment 8 (exp 8): cannot write inventory " +
                          (inventories / "exp_8.hosts").string() +
                          ": Read-only file system; nothing pushed, tried again at the next scan\n");
    EXPECT_EQ(testing_support::read_whole(bed_.root() / "inventory-seen"), "[exp_8]\nh1 ansible_user=pi\n");
    EXPECT_TRUE(fs::exists(drop_path("waiting.started")));
    EXPECT_EQ(count_calls(calls(), "ansible-playbook"), 1);
    EXPECT_EQ(count_calls(calls(), "ssh"), 1);
}

TEST_F(Fault, FullInventoryFolderKeepsTheOldInventoryWholeAndPushesNothing) {
    // 24 hosts of about 240 bytes: the inventory is larger than the one page left.
    std::string hosts;
    for (int i = 10; i < 34; ++i) hosts += "nodes: [line@" + std::to_string(i) + std::string(238, 'h') + "]\n";
    bed_.drop("big", description(9, PAST, hosts));
    const fs::path inventories = bed_.root() / "ansible";
    const std::string old_inventory = "[exp_9]\nold ansible_user=pi\n";
    int status = 0;
    CaptureStderr();
    const bool ran = in_mount_namespace([&] {
        // Four pages: the old inventory and two pages of filler leave one.
        if (mount("tmpfs", inventories.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0) return 77;
        testing_support::write_file(inventories / "exp_9.hosts", old_inventory);
        testing_support::write_file(inventories / "filler", std::string(8192, 'f'));
        if (fs::file_size(inventories / "filler") != 8192) return 5;
        expdeployd::check_files(memory_, bed_.settings());
        if (!fs::exists(drop_path("big"))) return 3;
        if (testing_support::read_whole(inventories / "exp_9.hosts") != old_inventory) return 4;
        fs::remove(inventories / "filler");
        if (!bed_.calls().empty()) return 6;
        for (const auto& entry : fs::directory_iterator(inventories))
            if (entry.path().filename() != "exp_9.hosts") return 7;  // a draft left behind
        expdeployd::check_files(memory_, bed_.settings());
        return copy_inventory(bed_, 9);
    }, status);
    const std::string errors = testing_support::errors_only(GetCapturedStderr());
    if (!ran) GTEST_SKIP() << "needs root and a mount namespace of its own";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(errors, "expdeployd: experiment 9 (exp 9): cannot write inventory " +
                          (inventories / "exp_9.hosts").string() +
                          ": No space left on device; nothing pushed, tried again at the next scan\n");
    const std::string inventory = testing_support::read_whole(bed_.root() / "inventory-seen");
    EXPECT_EQ(count_of(inventory, " ansible_user=pi\n"), 24u);
    EXPECT_EQ(inventory.rfind("[exp_9]\n10" + std::string(238, 'h') + " ansible_user=pi\n", 0), 0u);
    EXPECT_TRUE(fs::exists(drop_path("big.started")));
    EXPECT_EQ(count_calls(calls(), "ansible-playbook"), 1);
    EXPECT_EQ(count_calls(calls(), "ssh"), 24);
}

std::string node_lines(int hosts, int lines, std::size_t line_length) {
    std::string text;
    for (int h = 0; h < hosts; ++h)
        for (int l = 0; l < lines; ++l)
            text += "nodes: [" + std::string(line_length, static_cast<char>('a' + l)) + "@node" +
                    std::to_string(h) + "]\n";
    return text;
}

TEST_F(Fault, PushWhoseSshLeavesWithoutReadingDoesNotEndTheCaller) {
    setenv("FAKE_SSH_NO_READ", "yes", 1);
    const expdeployd::command push{{"ssh", "pi@node"}, std::string(4 << 20, 'c'), "big push"};
    expdeployd::event_loop loop;
    expdeployd::run_set commands(loop);
    const expdeployd::command_end end = run_one(commands, push, expdeployd::PUSH_TIMEOUT);
    EXPECT_EQ(end.start_error + end.await_error, 0);
    EXPECT_EQ(expdeployd::end_text(push, end, expdeployd::PUSH_TIMEOUT), "ended 255");
    EXPECT_EQ(count_calls(calls(), "ssh"), 1);
}

// The same push with SIGPIPE at its default action ends the process: the
// fault is real, and ignoring SIGPIPE is what mends it. The dying child is
// forked at the statement, so the scratch bed is made and removed by this
// process alone (a re-executed child would build a bed of its own and be
// killed before removing it).
TEST_F(Fault, PushWhoseSshLeavesWithoutReadingKillsWithoutTheIgnoredSignal) {
    GTEST_FLAG_SET(death_test_style, "fast");
    setenv("FAKE_SSH_NO_READ", "yes", 1);
    const expdeployd::command push{{"ssh", "pi@node"}, std::string(4 << 20, 'c'), "big push"};
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            expdeployd::event_loop loop;
            expdeployd::run_set commands(loop);
            run_one(commands, push, expdeployd::PUSH_TIMEOUT);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGPIPE), "");
}

TEST_F(Fault, DeploymentGoesOnWhenEverySshLeavesWithoutReading) {
    setenv("FAKE_SSH_NO_READ", "yes", 1);
    bed_.drop("wide", description(10, PAST, node_lines(128, 8, 1000)));
    const std::string errors = scan();
    EXPECT_EQ(count_of(errors, "ended with status 255 (log: ./logs/exp_10.log)\n"), 128u);
    EXPECT_EQ(count_of(errors, "expdeployd: experiment 10 (exp 10): push to node127 ended with status 255 (log: ./logs/exp_10.log)\n"), 1u);
    EXPECT_EQ(count_calls(calls(), "ssh"), 128);
    EXPECT_EQ(count_calls(calls(), "ansible-playbook"), 1);
    EXPECT_TRUE(fs::exists(drop_path("wide.started")));
    expect_keeps_scanning(bed_.settings());
}

TEST_F(Fault, MissingCompilerIsReportedAndTheRestOfTheSequenceRuns) {
    const fs::path bin = make_bin_dir(bed_.root() / "bin", {"runuser", "ssh", "ansible-playbook", "record.sh"});
    make_bin_dir(bed_.root() / "tools", script_tools);
    setenv("PATH", (bin.string() + ":" + (bed_.root() / "tools").string()).c_str(), 1);
    bed_.drop("arm", description(11, PAST, "arch: arm\nfile: main.c\nnodes: [a@h1]\n"));

    EXPECT_EQ(scan(), "expdeployd: experiment 11 (exp 11): compile: cannot start docker: "
                      "No such file or directory (log: ./logs/exp_11.log)\n");
    EXPECT_EQ(count_calls(calls(), "ssh"), 1);
    EXPECT_EQ(count_calls(calls(), "ansible-playbook"), 1);
    EXPECT_TRUE(fs::exists(drop_path("arm.started")));
    expect_keeps_scanning(bed_.settings());
}

TEST_F(Fault, PlaybookRunnerThatCannotStartIsReportedAndCountsAsDeployed) {
    const fs::path bin = make_bin_dir(bed_.root() / "bin", {"ssh", "ansible-playbook", "docker", "record.sh"});
    make_bin_dir(bed_.root() / "tools", script_tools);
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + (bed_.root() / "tools").string()).c_str(), 1);
    bed_.drop("norunner", description(12, PAST, "nodes: [a@h1]\n"));

    // The playbook's keeper starts; it is the one that cannot start runuser.
    std::string errors = scan();
    EXPECT_TRUE(fs::exists(drop_path("norunner.started")));
    EXPECT_TRUE(calls().empty());
    errors += scan();
    // The keeper reports on the daemon's standard error as it goes, apart from the scan.
    EXPECT_EQ(count_of(errors, "expdeployd: experiment 12 (exp 12): push to h1: cannot start runuser: "
                               "No such file or directory (log: ./logs/exp_12.log)\n"), 1u) << errors;
    EXPECT_EQ(count_of(testing_support::without_run_times(errors),
                       "expdeployd: experiment 12 (exp 12): playbook ended 127 after N s (log: ./logs/exp_12.log)\n"),
              1u)
        << errors;
    EXPECT_EQ(count_of(testing_support::read_whole(bed_.root() / "logs/exp_12.log"),
                       "==> expdeployd: cannot start runuser: No such file or directory\n"),
              1u);
    EXPECT_EQ(scan(), "");
    setenv("PATH", old_path.c_str(), 1);
    expect_keeps_scanning(bed_.settings());
}

TEST_F(Fault, PlaybookProgramMissingIsReportedWhenItsEndIsCollected) {
    const fs::path bin = make_bin_dir(bed_.root() / "bin", {"runuser", "ssh", "record.sh"});
    make_bin_dir(bed_.root() / "tools", script_tools);
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + (bed_.root() / "tools").string()).c_str(), 1);
    bed_.drop("noplaybook", description(13, PAST));

    std::string errors = scan();
    EXPECT_TRUE(fs::exists(drop_path("noplaybook.started")));
    ASSERT_TRUE(wait_for(children_ended, 10));
    errors += scan();
    EXPECT_EQ(count_of(testing_support::without_run_times(errors),
                       "expdeployd: experiment 13 (exp 13): playbook ended 127 after N s (log: ./logs/exp_13.log)\n"),
              1u);
    EXPECT_EQ(zombie_count(), 0);
    setenv("PATH", old_path.c_str(), 1);
    expect_keeps_scanning(bed_.settings());
}

}  // namespace

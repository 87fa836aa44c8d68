// The daemon as a process: the shipped binary and the test-only build with a
// short pause, run in a scratch test bed.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <optional>

#include "support.hpp"

namespace {

using namespace reliability;
using testing_support::fake_bed;

// A daemon started in the bed's directory, its output going to files there.
class running_daemon {
public:
    // descriptors, when given, is the process's limit of open descriptors.
    running_daemon(const fake_bed& bed, const std::vector<std::string>& argv, std::optional<rlimit> descriptors = {})
        : bed_(bed) {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (descriptors && setrlimit(RLIMIT_NOFILE, &*descriptors) != 0) _exit(126);
            const int in = open("/dev/null", O_RDONLY);
            const int out = open((bed.root() / "daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open((bed.root() / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~running_daemon() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    running_daemon(const running_daemon&) = delete;
    running_daemon& operator=(const running_daemon&) = delete;

    bool running() {
        if (ended_) return false;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return !ended_;
    }
    // Waits up to seconds for the end; answers whether it came.
    bool wait_end(double seconds) { return wait_for([&] { return !running(); }, seconds); }
    int status() const { return status_; }
    pid_t pid() const { return pid_; }
    std::string out() const { return testing_support::read_whole(bed_.root() / "daemon.out"); }
    std::string err() const { return testing_support::read_whole(bed_.root() / "daemon.err"); }

    // The signals the process ignores, from /proc.
    unsigned long long ignored_signals() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
        return 0;
    }

private:
    const fake_bed& bed_;
    pid_t pid_;
    int status_ = 0;
    bool ended_ = false;
};

std::vector<std::string> test_daemon(const fake_bed& bed, int scans, int seconds) {
    const auto settings = bed.settings();
    return {RELIABILITY_DAEMON, std::to_string(scans), std::to_string(seconds), settings.files_root,
            settings.playbook_path, settings.inventory_path_format};
}

constexpr unsigned long long sigpipe_bit = 1ull << (SIGPIPE - 1);

TEST(DaemonProcess, ShippedDaemonIgnoresSigpipeAndEndsWhenTheDropFolderVanishes) {
    fake_bed bed;
    running_daemon daemon(bed, {EXPDEPLOYD_BIN, "--deploy-user", "root", "--state-dir", (bed.root() / "state").string(),
                                "--run-dir", (bed.root() / "run").string()});
    ASSERT_TRUE(wait_for([&] { return daemon.ignored_signals() & sigpipe_bit; }, 5))
        << "SIGPIPE not ignored: a push whose ssh leaves early would end the daemon";
    // Its first scan found the folder; the next one, 10 s later, does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(daemon.running());
    fs::remove_all(bed.root() / "toflash");
    ASSERT_TRUE(daemon.wait_end(15));
    EXPECT_TRUE(WIFEXITED(daemon.status()) && WEXITSTATUS(daemon.status()) == 1) << daemon.status();
    EXPECT_EQ(testing_support::errors_only(daemon.err()), testing_support::drop_folder_gone(bed.root()));
    EXPECT_EQ(daemon.out(), "");
}

TEST(DaemonProcess, DropFolderVanishingEndsTheDaemonAtTheNextScanAfterItsWork) {
    fake_bed bed;
    bed.drop("first", description(1, PAST, "nodes: [a@h1]\n"));
    running_daemon daemon(bed, test_daemon(bed, 0, 1));
    ASSERT_TRUE(wait_for([&] { return fs::exists(bed.root() / "toflash" / "first.started"); }, 10));
    bed.drop("second", description(2, PAST));
    ASSERT_TRUE(wait_for([&] { return fs::exists(bed.root() / "toflash" / "second.started"); }, 10));
    ASSERT_TRUE(daemon.running());
    fs::remove_all(bed.root() / "toflash");
    ASSERT_TRUE(daemon.wait_end(10));
    EXPECT_TRUE(WIFEXITED(daemon.status()) && WEXITSTATUS(daemon.status()) == 1) << daemon.status();
    EXPECT_EQ(testing_support::errors_only(daemon.err()), testing_support::drop_folder_gone(bed.root()));
    EXPECT_EQ(daemon.out(), "Starting deployment of \"[1] exp 1\" ...\nStarting deployment of \"[2] exp 2\" ...\n");
    EXPECT_EQ(count_calls(bed.calls(), "ssh"), 1);
}

TEST(DaemonProcess, SurvivesPushesWhoseSshLeavesWithoutReadingAndKeepsScanning) {
    fake_bed bed;
    setenv("FAKE_SSH_NO_READ", "yes", 1);
    std::string nodes;
    for (int h = 0; h < 16; ++h)
        for (int l = 0; l < 8; ++l) nodes += "nodes: [" + std::string(1000, 'a' + l) + "@node" + std::to_string(h) + "]\n";
    bed.drop("wide", description(1, PAST, nodes));
    running_daemon daemon(bed, test_daemon(bed, 0, 1));
    ASSERT_TRUE(wait_for([&] { return daemon.ignored_signals() & sigpipe_bit; }, 5));
    ASSERT_TRUE(wait_for([&] { return fs::exists(bed.root() / "toflash" / "wide.started"); }, 20));
    bed.drop("later", description(2, PAST));
    ASSERT_TRUE(wait_for([&] { return fs::exists(bed.root() / "toflash" / "later.started"); }, 10));
    ASSERT_TRUE(daemon.running());
    kill(daemon.pid(), SIGTERM);
    ASSERT_TRUE(daemon.wait_end(5));
    EXPECT_TRUE(WIFEXITED(daemon.status()) && WEXITSTATUS(daemon.status()) == 0) << daemon.status();
    EXPECT_EQ(count_of(daemon.err(), "ended with status 255 (log: ./logs/exp_1.log)\n"), 16u);
    EXPECT_EQ(count_calls(bed.calls(), "ssh"), 16);
    EXPECT_EQ(count_of(daemon.out(), "Starting deployment"), 2u);
}

// Started under `ulimit -n 16`, the daemon raises its soft limit to the hard
// one; the fan-out then starts only as many pushes as the descriptors left
// allow, and none fails for lack of one.
TEST(DaemonProcess, AFanOutWithFewDescriptorsLeftStartsFewerPushesAndNoneFails) {
    fake_bed bed;
    std::string nodes = "nodes: [";
    for (int h = 0; h < 12; ++h) nodes += (h ? ", l@node" : "l@node") + std::to_string(h);
    bed.drop("wide", description(1, PAST, nodes + "]\n"));
    // About a dozen are the daemon's own (its lock, record, sockets): room for two or three pushes at once.
    running_daemon daemon(bed, test_daemon(bed, 0, 1), rlimit{16, 40});
    ASSERT_TRUE(wait_for([&] { return fs::exists(bed.root() / "toflash" / "wide.started"); }, 30)) << daemon.err();
    kill(daemon.pid(), SIGTERM);
    ASSERT_TRUE(daemon.wait_end(10));
    EXPECT_EQ(count_calls(bed.calls(), "ssh"), 12);
    const std::string log = testing_support::read_whole(bed.root() / "logs/exp_1.log");
    EXPECT_EQ(count_of(log, ": ended 0\n"), 12u) << log;
    EXPECT_EQ(count_of(daemon.err(), "cannot start"), 0u) << daemon.err();
}

std::optional<long> vm_size_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return std::nullopt;
}

// With its address space 512 KiB above its idle size, a description of 1 MiB
// of configuration lines cannot be held: that description alone is refused,
// once, and the daemon goes on scanning; given room again, it deploys what
// comes next.
TEST(DaemonProcess, RunningOutOfMemoryRefusesOneDescriptionAndTheDaemonGoesOn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set another process's limits";
#ifdef EXPDEPLOYD_UNDER_ASAN
    GTEST_SKIP() << "under AddressSanitizer a failed allocation ends the process instead of failing; "
                    "the plain build runs this test";
#endif
    fake_bed bed;
    // Measured once it has scanned and deployed: what it needs for that is
    // taken by then, however slowly a loaded machine let it start.
    bed.drop("warm", description(3, PAST));
    running_daemon daemon(bed, test_daemon(bed, 0, 1));
    ASSERT_TRUE(wait_for([&] { return fs::exists(bed.root() / "toflash" / "warm.started"); }, 60)) << daemon.err();
    const std::optional<long> idle = vm_size_kib(daemon.pid());
    ASSERT_TRUE(idle);
    rlimit tight{static_cast<rlim_t>(*idle + 512) * 1024, RLIM_INFINITY};
    ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_AS, &tight, nullptr), 0);
    std::string lines;
    for (int h = 0; h < 128; ++h)
        for (int l = 0; l < 8; ++l)
            lines += "nodes: [" + std::string(1000, static_cast<char>('a' + l)) + "@node" + std::to_string(h) + "]\n";
    bed.drop("big", description(1, PAST, lines));
    EXPECT_TRUE(wait_for([&] { return count_of(daemon.err(), "ran out of memory") > 0; }, 60)) << daemon.err();
    // A few more scans at most: said once, however many pass.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(daemon.running()) << "a failed allocation must not end the daemon";
    EXPECT_EQ(count_of(daemon.err(), "./toflash/big: "), 1u) << daemon.err();
    EXPECT_EQ(count_of(daemon.err(), "ran out of memory"), 1u) << daemon.err();
    const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_AS, &room, nullptr), 0);
    bed.drop("small", description(2, PAST));
    EXPECT_TRUE(wait_for([&] { return fs::exists(bed.root() / "toflash" / "small.started"); }, 60)) << daemon.err();
    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(daemon.wait_end(10));
}

}  // namespace

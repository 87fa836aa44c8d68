// The daemon as a process: the shipped binary and the test-only build with a
// short pause, run in a scratch test bed.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <fstream>
#include <cstring>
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

int connect_to(const fs::path& socket_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// A process of another user that keeps up to wanted connections open to the
// daemon's control socket and sends nothing on them; each one the daemon
// closes is opened again. It says once, on a pipe, that it holds some.
class idle_flood {
public:
    idle_flood(const fs::path& socket_path, uid_t uid, int wanted) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
            std::vector<pollfd> slots(static_cast<std::size_t>(wanted), pollfd{-1, POLLIN, 0});
            for (bool told = false;; usleep(200 * 1000)) {
                int open_now = 0;
                for (pollfd& slot : slots) {
                    if (slot.fd < 0) slot.fd = connect_to(socket_path);
                    open_now += slot.fd >= 0;
                }
                if (!told && open_now >= 8) told = write(ready[1], "r", 1) == 1;
                poll(slots.data(), slots.size(), 0);
                for (pollfd& slot : slots)
                    if (slot.fd >= 0 && slot.revents != 0) {
                        close(slot.fd);
                        slot.fd = -1;
                    }
            }
        }
        close(ready[1]);
        ready_.reset(ready[0]);
    }
    ~idle_flood() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    idle_flood(const idle_flood&) = delete;
    idle_flood& operator=(const idle_flood&) = delete;

    // True once it holds connections, waiting up to seconds.
    bool holds_some(int seconds) {
        pollfd ready{ready_.get(), POLLIN, 0};
        char byte;
        return poll(&ready, 1, seconds * 1000) == 1 && read(ready_.get(), &byte, 1) == 1;
    }

private:
    pid_t pid_;
    expdeployd::owned_fd ready_;
};

// The processor time the process has used so far (user and system), in clock ticks.
long long cpu_ticks(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    long long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

// The answer to one request on the control socket; empty when none came
// within seconds. The flood may fill the socket's backlog: a connection
// refused for that is tried again.
std::string ask(const fs::path& socket_path, const std::string& line, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    expdeployd::owned_fd fd;
    while (!fd.valid() && std::chrono::steady_clock::now() < until) {
        fd.reset(connect_to(socket_path));
        if (!fd.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fd.valid() || send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return {};
    std::string answer;
    for (char buffer[4096]; std::chrono::steady_clock::now() < until;) {
        pollfd ready{fd.get(), POLLIN, 0};
        if (poll(&ready, 1, 100) != 1) continue;
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got <= 0) return answer;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return {};
}

// A user outside the group keeps connections to the control socket open, as
// many as it can, under a descriptor limit of 64: the daemon does not spin on
// a listener it cannot accept from, does not take the descriptors it lacks
// for a missing drop folder, and goes on deploying and answering others.
TEST(DaemonProcess, IdleConnectionsOfAnotherUserNeitherSpinNorStopTheDaemon) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    fake_bed bed;
    // Others may reach the control socket through the bed.
    fs::permissions(bed.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    running_daemon daemon(bed, test_daemon(bed, 0, 1), rlimit{64, 64});
    const fs::path socket_path = bed.root() / "run" / "control";
    ASSERT_TRUE(wait_for([&] { return fs::exists(socket_path); }, 10)) << daemon.err();
    idle_flood flood(socket_path, 65534, 100);
    ASSERT_TRUE(flood.holds_some(20)) << "nobody could connect: " << daemon.err();

    const long long before = cpu_ticks(daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long used = cpu_ticks(daemon.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "the daemon spins: " << used << " ticks in 3 s";

    bed.drop("later", description(1, PAST));
    EXPECT_TRUE(wait_for([&] { return fs::exists(bed.root() / "toflash" / "later.started"); }, 20)) << daemon.err();
    EXPECT_EQ(ask(socket_path, "cancel missing\n", 20), "not found missing\n");
    ASSERT_TRUE(daemon.running()) << daemon.err();
    EXPECT_EQ(count_of(daemon.err(), "Dossier toflash non trouvable"), 0u) << daemon.err();
    kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(daemon.wait_end(10));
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

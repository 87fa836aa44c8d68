// expnode against the built daemon, run by two local accounts: one in the
// daemon's operators group drains a node, which holds a due experiment
// until it is resumed; one outside the group is refused and changes nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_whole;

// Starts the built daemon as root in a scratch bed and runs the expnode tool against it from
// forked children that have given up root for the account daemon or nobody. run_as brings back
// each tool run as a wait status and two texts, while the daemon's progress is followed by polling
// the files its output goes to. The test is one ordered story of drain, refused resume, listing,
// held experiment, resume and deployment, and each step relies on the state the step before it
// left.
struct ran {
    int status = -1;
    std::string out, err;
};

// Runs argv as the account, its output into files of dir, and waits for it
// (a minute at most).
ran run_as(std::pair<uid_t, gid_t> account, const fs::path& dir, std::vector<std::string> args) {
    // The names carry the uid and the files are truncated, so a later run of the same account
    // replaces the earlier output. Two runs of one account must not overlap.
    const fs::path out = dir / ("out." + std::to_string(account.first));
    const fs::path err = dir / ("err." + std::to_string(account.first));
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened while the child is still root, because dir need not be writable for the account;
        // the descriptors stay usable after the change of user.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(125);
        // The order matters: setuid comes last, since it gives up the privilege the other two
        // calls need. Emptying the supplementary groups keeps root's groups from counting as the
        // account's.
        if (setgroups(0, nullptr) != 0 || setgid(account.second) != 0 || setuid(account.first) != 0) _exit(126);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. The codes 125, 126 and 127 tell failed output files, a
        // failed change of account and a failed start apart, and _exit keeps the child from
        // running the test program's exit handlers.
        _exit(127);
    }
    ran result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // WNOHANG gives 0 while the child still runs, so the loop ends as soon as the child is reaped
    // and its status stored.
    while (waitpid(pid, &result.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // After the kill a blocking wait reaps the child; its status then tells of a signal,
            // which exit_of turns into -1.
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.out = read_whole(out);
    result.err = read_whole(err);
    return result;
}

// Exit statuses lie in 0 to 255, so -1 cannot be mistaken for one. The initial status of -1 does
// not read as a normal exit either.
int exit_of(const ran& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// True once the file holds text, within a minute.
bool comes_to_hold(const fs::path& file, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (read_whole(file).find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read once more, so that the content decides and not the clock: text that arrives just as the
    // time runs out still counts.
    return read_whole(file).find(text) != std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search goes on one character after each match's start, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(Expnode, AnOperatorDrainsAndResumesAndAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as other accounts";
    // Two accounts of every Debian system: daemon, whose own group the
    // daemon is told is its operators group, and nobody, outside it.
    const auto account = [](const char* name) {
        const passwd* found = getpwnam(name);
        // The ids are copied out at once, because getpwnam returns storage that its next call may
        // overwrite.
        return found == nullptr ? std::optional<std::pair<uid_t, gid_t>>() : std::make_pair(found->pw_uid, found->pw_gid);
    };
    const auto operator_account = account("daemon");
    const auto outsider = account("nobody");
    if (!operator_account || !outsider || getgrnam("daemon") == nullptr) GTEST_SKIP() << "no accounts daemon and nobody here";

    testing_support::fake_bed bed;
    const fs::path root = bed.root();
    // Both accounts must be able to pass through the root to reach the run and drop folders;
    // writing stays with the owner.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(root / "tools");
    const pid_t daemon = fork();
    if (daemon == 0) {
        // The relative names stdout.txt and stderr.txt below land in the bed's root, where the
        // checks look for them.
        if (chdir(root.c_str()) != 0) _exit(126);
        const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        const std::string r = root.string();
        // A settle time of 0 and a scan interval of 1 keep the waits short. The closing null is
        // cast because a variadic call needs a real pointer there.
        execl(EXPDEPLOYD_BIN, EXPDEPLOYD_BIN, "--deploy-user", "root", "--state-dir", (r + "/state").c_str(),
              "--run-dir", (r + "/run").c_str(), "-f", (r + "/files/").c_str(), "-p", (r + "/playbook.yml").c_str(),
              "-i", (r + "/ansible").c_str(), "--settle-time", "0", "--scan-interval", "1", "--operators-group",
              "daemon", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(comes_to_hold(root / "run/daemon", "pid"));
    const auto expnode = [&](std::pair<uid_t, gid_t> account, std::vector<std::string> words) {
        std::vector<std::string> args = {EXPNODE_BIN, "--drop-dir", (root / "toflash").string(), "--run-dir",
                                         (root / "run").string()};
        args.insert(args.end(), words.begin(), words.end());
        return run_as(account, root / "tools", args);
    };

    const ran drained = expnode(*operator_account, {"drain", "node2", "--reason", "cable cut"});
    EXPECT_EQ(exit_of(drained), 0) << drained.err;
    EXPECT_EQ(drained.out, "drained node2: cable cut\n");

    // The listing that follows still shows node2 as drained, which proves that the refusal changed
    // nothing.
    const ran refused = expnode(*outsider, {"resume", "node2"});
    EXPECT_EQ(exit_of(refused), 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "refused resume: nobody is neither root nor a member of the group daemon; nothing was changed\n");

    const ran listed = expnode(*outsider, {"list"});
    EXPECT_EQ(exit_of(listed), 0) << listed.err;
    EXPECT_NE(listed.out.find("node2: drained since "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" by daemon: cable cut\n"), std::string::npos) << listed.out;

    // The date has long passed, so only the drain can hold it. node1 is free, yet one drained node
    // is enough to hold the whole experiment.
    bed.drop("exp12", "exp_id: 12\nname: blink\ndate: 2000-01-01T00:00\ntime: 00:01\narch: x86\ndir: d\n"
                      "nodes: [led@node1, led@node2]\n");
    EXPECT_TRUE(comes_to_hold(root / "stderr.txt", "experiment 12 (blink): held: it books node2, which is drained: "
                                                   "cable cut; it is deployed at the first scan after the node is resumed\n"));
    // Some scans later it is still held, and was said so once.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A deployed entry is renamed, so finding the old name shows that it has not been deployed.
    EXPECT_TRUE(fs::exists(root / "toflash/exp12"));

    const ran resumed = expnode(*operator_account, {"resume", "node2"});
    EXPECT_EQ(exit_of(resumed), 0) << resumed.err;
    EXPECT_TRUE(resumed.out.starts_with("resumed node2 (drained since ")) << resumed.out;
    EXPECT_TRUE(comes_to_hold(root / "stdout.txt", "Starting deployment of \"[12] blink\""));
    // Counted over the daemon's whole error output, so a message repeated at every scan would show
    // up here.
    EXPECT_EQ(count_of(read_whole(root / "stderr.txt"), ": held: "), 1u) << read_whole(root / "stderr.txt");
    EXPECT_EQ(expnode(*outsider, {"list"}).out, "no node is drained\n");

    // Its stand-in playbook ends at once: the bed is left with nothing writing in it.
    EXPECT_TRUE(comes_to_hold(root / "stderr.txt", "experiment 12 (blink): playbook ended"));
    kill(daemon, SIGTERM);
    int status = 0;
    // The daemon is reaped before bed goes out of scope, so the folders it uses outlive it.
    waitpid(daemon, &status, 0);
}

}  // namespace

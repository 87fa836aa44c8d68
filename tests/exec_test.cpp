#include "deploy/exec.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <sstream>

#include "fixture.hpp"

using namespace expdeployd;
using testing_support::scratch_dir;

namespace {

using std::chrono::milliseconds;

// The fields of /proc/<pid>/status and /proc/<pid>/stat that a child reports
// about itself: the signal mask, ignored signals, group and session.
struct self_report {
    std::string blocked;
    std::string ignored;
    long pid = 0;
    long group = 0;
    long session = 0;
};

self_report parse_report(const std::string& text) {
    self_report report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SigBlk:\t", 0) == 0) report.blocked = line.substr(8);
        if (line.rfind("SigIgn:\t", 0) == 0) report.ignored = line.substr(8);
        const std::size_t close = line.rfind(')');
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && close != std::string::npos) {
            std::istringstream stat(line.substr(close + 2));
            char state;
            long parent;
            report.pid = std::stol(line);
            stat >> state >> parent >> report.group >> report.session;
        }
    }
    return report;
}

// The daemon's own mask and dispositions do not reach its children, and each
// child stands outside the daemon's process group.
TEST(Runner, ChildrenStartWithAnEmptyMaskDefaultSignalsAndAGroupOfTheirOwn) {
    scratch_dir dir;
    const std::string out = (dir.path() / "out").string();
    // exec: a shell that forks cat blocks every signal around the fork, and
    // cat could read that mask instead of the one the child started with.
    const command report{{"sh", "-c", "exec cat /proc/self/status /proc/self/stat > \"$0\"", out}, std::nullopt, "report"};

    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &old_mask);
    const auto old_int = std::signal(SIGINT, SIG_IGN);

    runner commands;
    commands.run(report, milliseconds(10000));
    const self_report foreground = parse_report(testing_support::read_whole(out));
    commands.start_background(report);
    testing_support::await_background(commands);
    const self_report background = parse_report(testing_support::read_whole(out));

    std::signal(SIGINT, old_int);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);

    // The C library keeps its two signals below SIGRTMIN out of reach of the
    // spawn attributes (ignored across the spawn); no program uses them.
    const unsigned long long glibc_internal = (1ull << 31) | (1ull << 32);
    for (const self_report& child : {foreground, background}) {
        EXPECT_EQ(child.blocked, "0000000000000000");
        EXPECT_EQ(std::stoull(child.ignored, nullptr, 16) & ~glibc_internal, 0u) << child.ignored;
        EXPECT_EQ(child.group, child.pid);
    }
    EXPECT_NE(foreground.session, foreground.pid);
    EXPECT_EQ(foreground.session, getsid(0));
    EXPECT_EQ(background.session, background.pid) << "a playbook runs in a session of its own";
}

// Inputs far beyond a pipe's buffer, to commands that start reading late,
// arrive whole without one push holding up the others.
TEST(Runner, LargeInputsReachConcurrentCommandsWhole) {
    scratch_dir dir;
    std::vector<command> pushes;
    for (int i = 0; i < 3; ++i) {
        const std::string file = (dir.path() / std::to_string(i)).string();
        pushes.push_back({{"sh", "-c", "sleep 0.2; cat > \"$0\"", file},
                          std::string(1 << 20, static_cast<char>('a' + i)) + std::to_string(i),
                          "push " + std::to_string(i)});
    }
    runner commands;
    testing::internal::CaptureStderr();
    commands.run_all(pushes, 3, milliseconds(10000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(testing_support::read_whole(dir.path() / std::to_string(i)), *pushes[i].input) << i;
}

TEST(Runner, CommandThatIgnoresSigtermIsKilledWithWhatItStarted) {
    scratch_dir dir;
    const std::string pids = (dir.path() / "pids").string();
    const command stubborn{{"sh", "-c", "trap '' TERM; sleep 600 & echo $$ $! > \"$0\"; wait", pids},
                           std::nullopt, "stubborn"};
    runner commands;
    testing::internal::CaptureStderr();
    EXPECT_EQ(commands.run(stubborn, milliseconds(200)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "expdeployd: stubborn: killed 5 s after its time limit of 200 ms, as it did not end on SIGTERM\n");
    std::istringstream started(testing_support::read_whole(pids));
    int count = 0;
    for (pid_t pid; started >> pid; ++count) EXPECT_TRUE(testing_support::process_ends(pid)) << pid;
    EXPECT_EQ(count, 2);
}

}  // namespace

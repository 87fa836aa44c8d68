#include "runs/fan_out.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <sstream>

#include "deploy/outcome.hpp"
#include "fixture.hpp"
#include "runs/run_set.hpp"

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
TEST(RunSet, ChildrenStartWithAnEmptyMaskDefaultSignalsAndAGroupOfTheirOwn) {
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

    event_loop loop;
    run_set runs(loop, keeper_place{KEEPER_BIN, -1});
    run_one(runs, report, milliseconds(10000));
    const self_report foreground = parse_report(testing_support::read_whole(out));
    int error = 0;
    bool ended = false;
    ASSERT_NE(runs.start_kept(report, "", std::nullopt, std::chrono::seconds(1),
                         [&](run_id, const run_finish&) { ended = true; }, error),
              0)
        << error;
    loop.run_until([&] { return ended; });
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
    EXPECT_NE(background.session, getsid(0)) << "a playbook runs in its keeper's session, apart from the daemon's";
}

// Inputs far beyond a pipe's buffer, to commands that start reading late,
// arrive whole without one push holding up the others.
TEST(RunSet, LargeInputsReachConcurrentCommandsWhole) {
    scratch_dir dir;
    std::vector<command> pushes;
    for (int i = 0; i < 3; ++i) {
        const std::string file = (dir.path() / std::to_string(i)).string();
        pushes.push_back({{"sh", "-c", "sleep 0.2; cat > \"$0\"", file},
                          std::string(1 << 20, static_cast<char>('a' + i)) + std::to_string(i),
                          "push " + std::to_string(i)});
    }
    event_loop loop;
    run_set commands(loop);
    for (const command_end& end : run_all(commands, pushes, 3, milliseconds(10000))) EXPECT_TRUE(succeeded(end));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(testing_support::read_whole(dir.path() / std::to_string(i)), *pushes[i].input) << i;
}

TEST(RunSet, CommandThatIgnoresSigtermIsKilledWithWhatItStarted) {
    scratch_dir dir;
    const std::string pids = (dir.path() / "pids").string();
    const command stubborn{{"sh", "-c", "trap '' TERM; sleep 600 & echo $$ $! > \"$0\"; wait", pids},
                           std::nullopt, "stubborn"};
    event_loop loop;
    run_set commands(loop);
    const command_end end = run_one(commands, stubborn, milliseconds(200));
    EXPECT_TRUE(end.stopped && end.killed);
    EXPECT_EQ(end_text(stubborn, end, milliseconds(200)),
              "killed 5 s after its time limit of 200 ms, as it did not end on SIGTERM");
    std::istringstream started(testing_support::read_whole(pids));
    int count = 0;
    for (pid_t pid; started >> pid; ++count) EXPECT_TRUE(testing_support::process_ends(pid)) << pid;
    EXPECT_EQ(count, 2);
}

// A child that takes its time to go after SIGKILL (here: a gigabyte of
// memory to hand back) is awaited, not polled for in a busy loop.
TEST(RunSet, WaitsWithoutSpinningForAChildThatIsSlowToDie) {
    const command heavy{{"python3", "-c",
                         "import mmap, signal, time\n"
                         "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                         "m = mmap.mmap(-1, 1 << 30, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)\n"
                         "time.sleep(600)\n"},
                        std::nullopt, "heavy"};
    event_loop loop;
    run_set commands(loop);
    const command_end end = run_one(commands, heavy, milliseconds(3000));
    EXPECT_TRUE(end.killed);
    // Start, limit, kill and end each take a round or two; a spin takes thousands.
    EXPECT_LT(loop.rounds(), 20u);
}

// A command that moves out of its process group (into the daemon's own)
// still ends at its limit.
TEST(RunSet, ACommandThatLeavesItsGroupIsStillStopped) {
    const command escaping{{"python3", "-c",
                            "import os, signal, time\n"
                            "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                            "os.setpgid(0, os.getpgid(os.getppid()))\n"
                            "time.sleep(600)\n"},
                           std::nullopt, "escaping"};
    event_loop loop;
    run_set commands(loop);
    // Time enough for the interpreter to start and move even on a loaded machine.
    const command_end end = run_one(commands, escaping, milliseconds(3000));
    EXPECT_TRUE(end.killed);
    EXPECT_TRUE(WIFSIGNALED(end.wait_status));
}

// A command stopped at its limit: its end_first helper runs and is awaited
// before the command hears SIGTERM, its clean_after once it has ended, each
// as a run of the same set, and its end is told once both are done.
TEST(RunSet, AStoppedCommandsHelpersEndItFirstAndCleanUpAfterBeforeItsEndIsTold) {
    scratch_dir dir;
    const std::string order = (dir.path() / "order").string();
    command engine{{"sh", "-c", "trap 'echo term >> \"$0\"; exit 1' TERM; sleep 600 & wait", order},
                   std::nullopt, "compile"};
    engine.end_first = {"sh", "-c", "sleep 0.3; echo first >> \"$0\"", order};
    engine.clean_after = {"sh", "-c", "echo after >> \"$0\"", order};
    event_loop loop;
    run_set runs(loop);
    const command_end end = run_one(runs, engine, milliseconds(200));
    EXPECT_TRUE(end.stopped);
    EXPECT_EQ(testing_support::read_whole(order), "first\nterm\nafter\n");
    EXPECT_EQ(runs.count(), 0u);
}

}  // namespace

// With exclusive nodes, a due experiment that books a host on which another
// experiment still runs is held, reported once, and deployed at the first
// scan after its hosts are free; the log says how late it started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/scan.hpp"
#include "fixture.hpp"

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::read_whole;

namespace {

namespace fs = std::filesystem;

std::string due(int id, const std::string& nodes) {
    return "exp_id: " + std::to_string(id) + "\nname: e" + std::to_string(id) +
           "\ndate: 2000-01-01T00:00\ntime: 01:00\narch: x86\ndir: d\nnodes: [" + nodes + "]\n";
}

using testing_support::scan;
using testing_support::scan_output;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(ExclusiveNodes, AnExperimentOnABusyHostIsHeldAndStartsOnceItIsFree) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.exclusive_nodes = true;
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    bed.drop("a", due(91, "x@node1, y@node2"));
    daemon_state state(settings);
    EXPECT_EQ(scan(state, settings).out, "Starting deployment of \"[91] e91\" ...\n");

    bed.drop("b", due(92, "x@NODE2."));  // node2 under another spelling
    bed.drop("c", due(93, "x@node3"));
    const scan_output second = scan(state, settings);
    EXPECT_EQ(second.out, "Starting deployment of \"[93] e93\" ...\n") << "one that shares no host goes";
    EXPECT_EQ(second.err, "expdeployd: experiment 92 (e92): held: it waits for experiment 91 on host node2; it is "
                          "deployed at the first scan after its hosts are free\n");
    EXPECT_EQ(scan(state, settings).out + scan(state, settings).err, "") << "reported once";
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/b"));

    unsetenv("FAKE_PLAYBOOK_SLEEP");
    ASSERT_TRUE(state.running.cancel(91, 0));
    ASSERT_TRUE(state.running.cancel(93, 0));
    testing_support::await_background(state);
    EXPECT_EQ(scan(state, settings).out, "Starting deployment of \"[92] e92\" ...\n");
    testing_support::await_background(state);
    const std::string log = read_whole(bed.root() / "logs/exp_92.log");
    EXPECT_NE(log.find(" late: its hosts were busy since "), std::string::npos) << log;
}

// Two due in one scan that share a host: the first in listing order goes,
// the other is held.
TEST(ExclusiveNodes, TwoDueInOneScanOnOneHostGoOneAfterTheOther) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.exclusive_nodes = true;
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    bed.drop("first", due(94, "x@node1"));
    bed.drop("second", due(95, "x@node1"));
    daemon_state state(settings);
    const scan_output output = scan(state, settings);
    EXPECT_EQ(count_of(output.out, "Starting deployment"), 1u) << output.out;
    EXPECT_EQ(count_of(output.err, ": held: it waits for experiment "), 1u) << output.err;
    for (const running_playbook* run : state.running.all()) state.running.cancel(run->exp_id, 0);
    unsetenv("FAKE_PLAYBOOK_SLEEP");
    testing_support::await_background(state);
}

// Without the option the daemon deploys as before, shared hosts or not.
TEST(ExclusiveNodes, OffByDefault) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    EXPECT_FALSE(settings.exclusive_nodes);
    bed.drop("first", due(96, "x@node1"));
    bed.drop("second", due(97, "x@node1"));
    daemon_state state(settings);
    EXPECT_EQ(count_of(scan(state, settings).out, "Starting deployment"), 2u);
    testing_support::await_background(state);
}

}  // namespace

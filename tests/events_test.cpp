// The daemon's events as the site hears of them: the notify command run for
// each event of an experiment with its values in the environment, and the
// metrics file written after each scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "daemon/scan.hpp"
#include "fixture.hpp"

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::read_whole;

namespace {

namespace fs = std::filesystem;

// A hook that writes its environment into a file of its own per run.
fs::path recording_hook(const fake_bed& bed) {
    const fs::path hook = bed.root() / "hook";
    // The file name carries both facts that heard needs: the time in nanoseconds, which gives the
    // order, and the event as the extension.
    testing_support::write_file(hook, "#!/bin/sh\nenv > \"" + (bed.root() / "events").string() +
                                          "/$(date +%s%N).$EXP_EVENT\"\n");
    fs::permissions(hook, fs::perms(0755));
    // The shell's redirection creates a file but no folder, so this has to exist before the first
    // event. Without it heard would throw as well.
    fs::create_directory(bed.root() / "events");
    return hook;
}

// Each event the hook heard, in order, with its environment.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> heard(const fake_bed& bed) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(bed.root() / "events")) files.push_back(entry.path());
    // A directory is listed in no particular order. Sorting by name gives the order in time,
    // because the nanosecond counts have the same number of digits.
    std::sort(files.begin(), files.end());
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
    for (const fs::path& file : files) {
        std::map<std::string, std::string> env;
        std::istringstream lines(read_whole(file));
        // Split at the first =, so a value may hold further ones. Lines without any are skipped.
        for (std::string line; std::getline(lines, line);)
            if (const std::size_t eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        // extension() keeps its dot: a file ending in .failed gives "failed".
        events.emplace_back(file.extension().string().substr(1), env);
    }
    return events;
}

TEST(Events, ADeploymentWithAFailingNodeIsHeardStartedFailedAndEnded) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.notify_command = recording_hook(bed).string();
    settings.metrics_file = (bed.root() / "metrics.prom").string();
    // The fake ssh reads this from the daemon's environment. It serves a second time below, as a
    // variable that must not reach the hook.
    setenv("FAKE_SSH_FAIL_HOST", "node2", 1);
    bed.drop("exp31", "exp_id: 31\nname: two nodes\ndate: 2000-01-01T00:00\ntime: 00:30\narch: x86\ndir: d\n"
                      "nodes: [a@node1, b@node2]\n");
    daemon_state state(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(state, settings);
    // The playbook and the hooks run on after the scan returns. Without this wait, events could
    // still be absent when the folder is read.
    testing_support::await_background(state);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    const auto events = heard(bed);
    std::vector<std::string> words;
    for (const auto& [event, env] : events) words.push_back(event);
    // The push to node2 fails before the playbook starts, so its event comes first. That the other
    // two follow shows that one failed node does not stop the deployment.
    EXPECT_EQ(words, (std::vector<std::string>{"failed", "started", "ended"}));
    ASSERT_EQ(events.size(), 3u);
    const auto& failed = events[0].second;
    EXPECT_EQ(failed.at("EXP_ID"), "31");
    EXPECT_EQ(failed.at("EXP_NAME"), "two nodes");
    EXPECT_EQ(failed.at("EXP_ENTRY"), "exp31");
    EXPECT_EQ(failed.at("EXP_HOSTS"), "node1 node2");
    // A failed event names the step and the host along with the status; the ended event further
    // down has the status alone.
    EXPECT_EQ(failed.at("EXP_STATUS"), "push to node2: ended 255");
    EXPECT_EQ(failed.at("EXP_LOG"), "./logs/exp_31.log");
    EXPECT_EQ(failed.at("EXP_START"), "2000-01-01T00:00:00Z");
    EXPECT_EQ(events[2].second.at("EXP_STATUS"), "ended 0");
    EXPECT_EQ(failed.count("FAKE_SSH_FAIL_HOST"), 0u) << "nothing of the daemon's own environment";

    // One deployment with two nodes gives two pushes, one counted under each result.
    const std::string metrics = read_whole(settings.metrics_file);
    for (const char* line : {"expdeployd_deployments_total 1\n", "expdeployd_pushes_total{result=\"ok\"} 1\n",
                             "expdeployd_pushes_total{result=\"failed\"} 1\n"})
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    // The playbook's end was taken in after the first scan had written the metrics, so it takes
    // another scan to bring it into the file.
    testing::internal::CaptureStdout();
    check_files(state, settings);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(read_whole(settings.metrics_file).find("expdeployd_playbook_ends_total{result=\"ok\"} 1\n"),
              std::string::npos);
}

}  // namespace

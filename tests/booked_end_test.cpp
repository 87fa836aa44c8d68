// The booked end: a playbook still running at its start plus its duration
// plus the grace is ended, its whole run with it, and the site's stop
// playbook is run; its owner can cancel it the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture.hpp"
#include "watcher/scan.hpp"

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::read_whole;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Booked from date for `time`.
std::string booked(int id, const std::string& date, const std::string& time) {
    return "exp_id: " + std::to_string(id) + "\nname: b\ndate: " + date + "\ntime: " + time +
           "\narch: x86\ndir: d\nnodes: [l@h1]\n";
}

// Runs the loop until nothing runs or deadline; what is still running then is ended.
void run_until_done(daemon_state& state, clock_type::time_point deadline) {
    while (state.running.count() > 0 && clock_type::now() < deadline) state.loop.run_once(deadline);
    if (state.runs.count() == 0) return;
    for (const running_playbook* run : state.running.all()) state.running.cancel(run->exp_id, 0);
    testing_support::await_background(state);
}

// Pids whose files the stand-ins left under the bed's call log, by prefix.
std::vector<pid_t> recorded_pids(const fake_bed& bed, const std::string& prefix) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator(bed.root() / "log")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) pids.push_back(std::stoi(name.substr(prefix.size())));
    }
    return pids;
}

struct deployed_run {
    std::string log;
    double ended_after_s;  // from the scan that deployed it
};

// Deploys the description and runs the daemon's loop until its playbook and
// any stop playbook have ended.
deployed_run deploy_and_wait(const fake_bed& bed, const deploy_settings& settings, const std::string& text) {
    bed.drop("exp", text);
    daemon_state state(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto start = clock_type::now();
    check_files(state, settings);
    run_until_done(state, start + std::chrono::seconds(90));
    const double ended = std::chrono::duration<double>(clock_type::now() - start).count();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    int id = 0;
    std::sscanf(text.c_str(), "exp_id: %d", &id);
    return {read_whole(bed.root() / "logs" / ("exp_" + std::to_string(id) + ".log")), ended};
}

TEST(BookedEnd, APlaybookThatOverrunsIsEndedAtItsEndPlusTheGraceWithWhatItStarted) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.end_grace = std::chrono::seconds(1);
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    setenv("FAKE_PLAYBOOK_ESCAPE", "yes", 1);
    // Booked for one minute from its start.
    const deployed_run run = deploy_and_wait(bed, settings, booked(61, "2000-01-01T00:00", "00:01"));
    // Booked ends are whole seconds: the end comes within a second of start plus 61 s.
    EXPECT_GE(run.ended_after_s, 60.0);
    EXPECT_LT(run.ended_after_s, 62.5) << "within a second of its booked end and grace";
    EXPECT_NE(run.log.find("==> expdeployd: playbook ended at its booked end: ended by signal 15 at "), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("==> expdeployd: ending the run: SIGTERM to its "), std::string::npos) << run.log;
    for (pid_t pid : recorded_pids(bed, "escaped."))
        EXPECT_TRUE(testing_support::process_ends(pid)) << "what the playbook started in a session of its own";
}

TEST(BookedEnd, APlaybookThatIgnoresSigtermIsKilledTenSecondsLaterAndTheStopPlaybookRuns) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    // Time for the stand-in to start ignoring SIGTERM, even on a loaded machine.
    settings.end_grace = std::chrono::seconds(3);
    settings.stop_playbook_path = (bed.root() / "stop.yml").string();
    setenv("FAKE_STOP_PLAYBOOK", settings.stop_playbook_path.c_str(), 1);
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    setenv("FAKE_PLAYBOOK_IGNORE_TERM", "yes", 1);
    // Booked for no time at all: it is ended at its grace, and killed ten seconds later.
    const deployed_run run = deploy_and_wait(bed, settings, booked(62, "2000-01-01T00:00", "00:00"));
    EXPECT_GE(run.ended_after_s, 12.0);
    EXPECT_LT(run.ended_after_s, 18.0);
    // The shell that runuser starts goes on SIGTERM; the playbook below it
    // ignores it, and the run is over only once SIGKILL has ended it too.
    EXPECT_NE(run.log.find("==> expdeployd: playbook ended at its booked end: ended by signal "), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find(" of the run still there 10 s after SIGTERM\n"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("==> expdeployd: stop playbook: ended 0\n"), std::string::npos) << run.log;
    const auto calls = bed.calls();
    ASSERT_EQ(calls.back().program, "ansible-playbook");
    EXPECT_EQ(calls.back().argv,
              (std::vector<std::string>{settings.stop_playbook_path, "-i", (bed.root() / "ansible/exp_62.hosts").string(),
                                        "-e", "{\"servernames\": \"exp_62\", \"exp_reason\": \"ended\"}"}));
}

// A booking of no length, or less, ends at the deployment's start: the run
// has the grace, no less; the text says how long ago the end really was.
TEST(BookedEnd, NeverBeforeTheStartAndItsPassingToldAsItWas) {
    struct row {
        std::int64_t duration;
        std::time_t end;
    };
    for (const row& r : {row{-1800, 1000}, row{-1, 1000}, row{0, 1000}, row{1, 1001}, row{5400, 6400}})
        EXPECT_EQ(booked_end_of(1000, r.duration), r.end) << r.duration;
    const std::time_t end = 1798374650;  // 2026-12-27T12:30:50Z
    struct passed {
        std::time_t now;
        std::string text;
    };
    for (const passed& p : {passed{end, "its booked end 2026-12-27T12:30:50Z passed 0 s ago"},
                            passed{end + 59, "its booked end 2026-12-27T12:30:50Z passed 59 s ago"},
                            passed{end + 1800, "its booked end 2026-12-27T12:30:50Z passed 30 min ago"},
                            passed{end + 86400 + 3600, "its booked end 2026-12-27T12:30:50Z passed 1 d 1 h 0 min ago"}})
        EXPECT_EQ(booked_end_passed(end, p.now), p.text);
}

TEST(BookedEnd, ABookingOfLessThanNothingIsEndedAtTheGraceAndTheLogSaysWhen) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.end_grace = std::chrono::seconds(3);
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    const deployed_run run = deploy_and_wait(bed, settings, booked(64, "2000-01-01T00:00", "-1:30"));
    // Booked ends are whole seconds: the grace is up within a second before start plus 3 s.
    EXPECT_GE(run.ended_after_s, 2.0) << "not before the grace";
    EXPECT_LT(run.ended_after_s, 20.0);
    // The playbook is told the booking as it was written.
    const auto calls = bed.calls();
    const auto playbook = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.program == "ansible-playbook"; });
    ASSERT_NE(playbook, calls.end());
    const std::vector<std::string>& argv = playbook->argv;
    EXPECT_TRUE(std::any_of(argv.begin(), argv.end(),
                            [](const std::string& arg) { return arg.find("\"exp_duration\": \"-1800\"") != std::string::npos; }))
        << testing::PrintToString(argv);
    // The end was the deployment's start, the grace and a little ago, not half an hour.
    const std::size_t at = run.log.find("its booked end ");
    ASSERT_NE(at, std::string::npos) << run.log;
    const std::string line = run.log.substr(at, run.log.find('\n', at) - at);
    const std::size_t passed = line.find(" passed ");
    ASSERT_NE(passed, std::string::npos) << line;
    const int seconds = std::atoi(line.c_str() + passed + 8);
    EXPECT_GE(seconds, 3) << line;
    EXPECT_LT(seconds, 20) << line;
    EXPECT_NE(line.find(" s ago: ending its run"), std::string::npos) << line;
}

TEST(BookedEnd, WithoutAGraceThePlaybookRunsOnAndItsOwnerCanCancelIt) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.end_grace.reset();
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    bed.drop("exp", booked(63, "2000-01-01T00:00", "00:00"));
    daemon_state state(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(state, settings);
    const auto until = clock_type::now() + std::chrono::seconds(2);
    while (clock_type::now() < until) state.loop.run_once(until);
    EXPECT_EQ(state.running.count(), 1u) << "nothing ends it";
    EXPECT_TRUE(state.running.cancel(63, 0));
    EXPECT_FALSE(state.running.cancel(63, 0)) << "once";
    run_until_done(state, clock_type::now() + std::chrono::seconds(20));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.running.count(), 0u);
    EXPECT_NE(read_whole(bed.root() / "logs/exp_63.log").find("==> expdeployd: playbook cancelled by root: ended by signal 15"),
              std::string::npos);
}

}  // namespace

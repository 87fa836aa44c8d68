// The booked end: a playbook still running at its start plus its duration
// plus the grace is ended, its whole run with it, and the site's stop
// playbook is run; its owner can cancel it the same way.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/accounts.hpp"
#include "base/fd_io.hpp"
#include "daemon/scan.hpp"
#include "experiment/schedule.hpp"
#include "fixture.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"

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

// A playbook's run, begun as a deployment in the record, for playbooks::start.
running_playbook recorded_run(daemon_state& state, std::int32_t exp_id) {
    deployment_start start;
    start.entry = "exp" + std::to_string(exp_id);
    start.exp_id = exp_id;
    start.name = start.entry;
    start.began = std::time(nullptr);
    start.booked_end = start.began + 3600;
    running_playbook run{exp_id, "experiment " + std::to_string(exp_id) + " (" + start.name + ")", start.name,
                         start.began, start.entry, 0, {"h1"}, 0, start.booked_end};
    run.deployment = state.record.begin_deployment(start);
    return run;
}

// In a pid namespace of its own, where the next pid is set at will: the
// keeper of experiment 81's playbook is cancelled and reaped while its stop
// playbook runs, and experiment 82's playbook gets a keeper with that same
// pid. Each keeps its own run: the stop playbook's end goes into 81's log,
// and 82's own end is recorded. What went wrong, one line each; or why it
// could not be set up, after "skip: ".
std::string two_runs_on_one_pid(const fake_bed& bed, deploy_settings settings) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return std::string("skip: cannot mount /proc in the pid namespace: ") + std::strerror(errno);
    const fs::path fifo = bed.root() / "stop.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) return std::string("mkfifo: ") + std::strerror(errno);
    setenv("FAKE_STOP_FIFO", fifo.c_str(), 1);
    settings.stop_playbook_path = (bed.root() / "stop.yml").string();
    setenv("FAKE_STOP_PLAYBOOK", settings.stop_playbook_path.c_str(), 1);
    std::string faults;
    daemon_state state(settings);
    std::string error;
    const pid_t first = state.running.start(recorded_run(state, 81), {{"sleep", "600"}, std::nullopt, "first"}, error);
    if (first == 0) return "experiment 81 not started: " + error + "\n";
    state.running.cancel(81, 0);
    const auto deadline = clock_type::now() + std::chrono::seconds(60);
    while (!fs::exists(fifo.string() + ".waiting") && clock_type::now() < deadline)
        state.loop.run_once(clock_type::now() + std::chrono::milliseconds(50));
    if (!fs::exists(fifo.string() + ".waiting")) return "the stop playbook of experiment 81 never came to wait\n";
    // Its keeper is reaped by now: the stop playbook runs under another.
    const owned_fd last_pid(open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
    if (!last_pid.valid() || !write_all(last_pid.get(), std::to_string(first - 1)))
        return std::string("skip: cannot set the next pid: ") + std::strerror(errno);
    const pid_t second = state.running.start(recorded_run(state, 82), {{"sleep", "1"}, std::nullopt, "second"}, error);
    if (second != first)
        return "the second keeper got pid " + std::to_string(second) + ", not " + std::to_string(first) + "\n";
    {
        const owned_fd go(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
        write_all(go.get(), "go\n");
    }
    while (state.runs.count() > 0 && clock_type::now() < deadline) state.loop.run_once(deadline);
    if (state.runs.count() > 0 || state.running.count() > 0) faults += "runs were left after a minute\n";
    const std::string first_log = read_whole(bed.root() / "logs/exp_81.log");
    const std::string second_log = read_whole(bed.root() / "logs/exp_82.log");
    if (first_log.find("==> expdeployd: stop playbook: ended 0\n") == std::string::npos)
        faults += "experiment 81's log lacks its stop playbook's end:\n" + first_log;
    if (second_log.find("stop playbook") != std::string::npos)
        faults += "experiment 82's log holds a stop playbook:\n" + second_log;
    record_reader reader(record_path(settings.state_dir));
    for (const deployment_view& deployment : reader.deployments().value_or(std::vector<deployment_view>{})) {
        if (!deployment.playbook || !deployment.playbook->end)
            faults += "experiment " + std::to_string(deployment.started.exp_id) + ": its playbook's end is not recorded\n";
        else if (deployment.playbook->end->how !=
                 (deployment.started.exp_id == 81 ? playbook_end_kind::cancelled : playbook_end_kind::ended))
            faults += "experiment " + std::to_string(deployment.started.exp_id) + ": recorded as ended the wrong way\n";
    }
    return faults;
}

TEST(BookedEnd, AStopPlaybookAndANewPlaybookWhoseKeeperGotTheOldPidKeepTheirOwnRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace of its own";
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Pid 1 of the new namespace is the child's child, which runs the daemon's part.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            write_all(report[1], std::string("skip: unshare: ") + std::strerror(errno));
            _exit(0);
        }
        const pid_t inner = fork();
        if (inner == 0) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const std::string faults = two_runs_on_one_pid(bed, settings);
            write_all(report[1], faults);
            _exit(0);
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(report[1]);
    std::string faults;
    read_fd(report[0], 1 << 20, faults);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (faults.rfind("skip: ", 0) == 0) GTEST_SKIP() << faults.substr(6);
    EXPECT_EQ(faults, "");
}

// The cgroups of runs left under this process's own cgroup.
std::vector<std::string> run_cgroups_left() {
    std::string mountinfo, own;
    read_bytes("/proc/self/mountinfo", 1 << 20, mountinfo);
    read_bytes("/proc/self/cgroup", 1 << 16, own);
    const std::optional<std::string> mount = cgroup2_mount_point(mountinfo);
    const std::optional<std::string> path = unified_cgroup_of(own);
    std::vector<std::string> left;
    if (!mount || !path) return left;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(*mount + *path, ignored))
        if (entry.is_directory(ignored) && entry.path().filename().string().rfind("run-", 0) == 0)
            left.push_back(entry.path().string());
    return left;
}

// A playbook that starts a process forked twice into a session of its own,
// deployed and running, its keeper then killed as the OOM killer would.
struct orphaned_run {
    pid_t playbook = 0;
    pid_t escaped = 0;
};

orphaned_run deploy_and_kill_keeper(const fake_bed& bed, daemon_state& state, const deploy_settings& settings,
                                    int exp_id) {
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    setenv("FAKE_PLAYBOOK_ESCAPE", "yes", 1);
    bed.drop("exp", booked(exp_id, "2000-01-01T00:00", "00:00"));
    check_files(state, settings);
    orphaned_run run;
    const auto deadline = clock_type::now() + std::chrono::seconds(30);
    while ((recorded_pids(bed, "playbook.").empty() || recorded_pids(bed, "escaped.").empty()) &&
           clock_type::now() < deadline)
        state.loop.run_once(clock_type::now() + std::chrono::milliseconds(50));
    EXPECT_EQ(recorded_pids(bed, "playbook.").size(), 1u);
    EXPECT_EQ(recorded_pids(bed, "escaped.").size(), 1u);
    if (recorded_pids(bed, "playbook.").size() != 1u || recorded_pids(bed, "escaped.").size() != 1u) return run;
    run.playbook = recorded_pids(bed, "playbook.")[0];
    run.escaped = recorded_pids(bed, "escaped.")[0];
    record_reader reader(record_path(settings.state_dir));
    const std::vector<deployment_view> recorded = reader.deployments().value_or(std::vector<deployment_view>{});
    EXPECT_EQ(recorded.size(), 1u);
    if (recorded.size() != 1u || !recorded[0].playbook) return run;
    kill(recorded[0].playbook->start.pid, SIGKILL);
    // Time for the daemon to see its keeper go.
    const auto until = clock_type::now() + std::chrono::milliseconds(1500);
    while (clock_type::now() < until) state.loop.run_once(until);
    return run;
}

std::optional<playbook_end> recorded_end(const deploy_settings& settings) {
    record_reader reader(record_path(settings.state_dir));
    const std::vector<deployment_view> recorded = reader.deployments().value_or(std::vector<deployment_view>{});
    if (recorded.size() != 1u || !recorded[0].playbook) return std::nullopt;
    return recorded[0].playbook->end;
}

TEST(BookedEnd, ARunWhoseKeeperWasKilledRunsOnAndItsOwnersCancelEndsAllOfIt) {
    std::string why;
    if (!find_run_cgroup_base(why)) GTEST_SKIP() << "runs get no cgroups here: " << why;
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.end_grace.reset();
    daemon_state state(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const orphaned_run run = deploy_and_kill_keeper(bed, state, settings, 64);
    ASSERT_GT(run.escaped, 0);
    EXPECT_EQ(state.running.count(), 1u) << "its keeper is gone, not the run";
    EXPECT_FALSE(recorded_end(settings)) << "not recorded as ended";
    EXPECT_EQ(kill(run.playbook, 0), 0);
    EXPECT_EQ(kill(run.escaped, 0), 0);
    EXPECT_EQ(run_cgroups_left().size(), 1u);
    EXPECT_TRUE(state.running.cancel(64, 0));
    run_until_done(state, clock_type::now() + std::chrono::seconds(60));
    testing::internal::GetCapturedStdout();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.running.count(), 0u);
    EXPECT_TRUE(testing_support::process_ends(run.playbook));
    EXPECT_TRUE(testing_support::process_ends(run.escaped)) << "forked twice into a session of its own";
    EXPECT_EQ(run_cgroups_left(), std::vector<std::string>{});
    const std::optional<playbook_end> end = recorded_end(settings);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, playbook_end_kind::cancelled);
    EXPECT_NE(read_whole(bed.root() / "logs/exp_64.log").find("==> expdeployd: cancelled by root: ending its run"),
              std::string::npos);
    EXPECT_EQ(said.find("could not be signalled"), std::string::npos) << said;
}

TEST(BookedEnd, ARunWhoseKeeperWasKilledIsTakenUpAfterARestartAndEndedAtItsBookedEnd) {
    std::string why;
    if (!find_run_cgroup_base(why)) GTEST_SKIP() << "runs get no cgroups here: " << why;
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.end_grace.reset();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    orphaned_run run;
    {
        daemon_state before(settings);
        run = deploy_and_kill_keeper(bed, before, settings, 65);
    }
    ASSERT_GT(run.escaped, 0);
    EXPECT_FALSE(recorded_end(settings));
    // Booked for no time: the daemon started now ends it at once, through its cgroup.
    settings.end_grace = std::chrono::seconds(1);
    daemon_state after(settings);
    EXPECT_EQ(after.running.count(), 1u) << "reached through its cgroup";
    run_until_done(after, clock_type::now() + std::chrono::seconds(60));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing_support::process_ends(run.playbook));
    EXPECT_TRUE(testing_support::process_ends(run.escaped));
    EXPECT_EQ(run_cgroups_left(), std::vector<std::string>{});
    const std::optional<playbook_end> end = recorded_end(settings);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, playbook_end_kind::booked_end);
    const std::string log = read_whole(bed.root() / "logs/exp_65.log");
    EXPECT_NE(log.find("==> expdeployd: the daemon restarted; it watches this playbook again (its keeper is gone; its cgroup "),
              std::string::npos)
        << log;
}

// A cgroup under this process's own standing for the login session scope
// logind makes for each "runuser -l": the stand-in runuser moves itself in
// before it runs the playbook, and so leaves its run's cgroup with all it
// starts, as under systemd. Removed, with what is left in it, at the end.
class session_scope {
public:
    session_scope() {
        std::string why;
        cgroup_place place;
        const std::optional<std::string> base = find_run_cgroup_base(why, place);
        if (!base) return;
        top_ = *base + "/user.slice";
        path_ = top_ + "/user-" + std::to_string(geteuid()) + ".slice/session-t" + std::to_string(getpid()) + ".scope";
        fs::create_directories(path_);
        setenv("FAKE_SESSION_SCOPE", path_.c_str(), 1);
    }
    ~session_scope() {
        unsetenv("FAKE_SESSION_SCOPE");
        if (path_.empty()) return;
        std::ofstream(path_ + "/cgroup.kill") << "1" << std::flush;
        for (int tries = 0; tries < 500 && rmdir(path_.c_str()) != 0; ++tries) usleep(10000);
        rmdir(fs::path(path_).parent_path().c_str());
        rmdir(top_.c_str());
    }
    session_scope(const session_scope&) = delete;
    session_scope& operator=(const session_scope&) = delete;

    const std::string& path() const { return path_; }
    std::vector<pid_t> processes() const {
        std::vector<pid_t> pids;
        std::ifstream procs(path_ + "/cgroup.procs");
        for (pid_t pid; procs >> pid;) pids.push_back(pid);
        return pids;
    }

private:
    std::string top_, path_;
};

// As deploy_and_kill_keeper, the keeper killed only once the daemon has
// recorded the scope its playbook was moved to.
orphaned_run deploy_in_scope_and_kill_keeper(const fake_bed& bed, daemon_state& state, const deploy_settings& settings,
                                             int exp_id, const session_scope& scope) {
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    setenv("FAKE_PLAYBOOK_ESCAPE", "yes", 1);
    bed.drop("exp", booked(exp_id, "2000-01-01T00:00", "00:00"));
    check_files(state, settings);
    const auto scope_recorded = [&] {
        const auto running = state.record.running_playbooks();
        return running && running->size() == 1 && (*running)[0].session_scopes.find(scope.path()) != std::string::npos;
    };
    const auto deadline = clock_type::now() + std::chrono::seconds(30);
    while ((recorded_pids(bed, "playbook.").empty() || recorded_pids(bed, "escaped.").empty() || !scope_recorded()) &&
           clock_type::now() < deadline)
        state.loop.run_once(clock_type::now() + std::chrono::milliseconds(50));
    orphaned_run run;
    EXPECT_TRUE(scope_recorded()) << "the scope is in the record";
    if (recorded_pids(bed, "playbook.").size() != 1u || recorded_pids(bed, "escaped.").size() != 1u) {
        ADD_FAILURE() << "no playbook ran";
        return run;
    }
    run.playbook = recorded_pids(bed, "playbook.")[0];
    run.escaped = recorded_pids(bed, "escaped.")[0];
    const std::vector<pid_t> in_scope = scope.processes();
    EXPECT_NE(std::find(in_scope.begin(), in_scope.end(), run.playbook), in_scope.end()) << "moved with its runuser";
    const auto running = state.record.running_playbooks();
    if (!running || running->size() != 1u) return run;
    kill((*running)[0].pid, SIGKILL);
    // Time for the daemon to see its keeper go, and its run's own cgroup empty.
    const auto until = clock_type::now() + std::chrono::seconds(3);
    while (clock_type::now() < until) state.loop.run_once(until);
    return run;
}

TEST(BookedEnd, ARunMovedToASessionScopeRunsOnWithoutItsKeeperAndItsOwnersCancelEndsAllOfIt) {
    std::string why;
    if (!find_run_cgroup_base(why)) GTEST_SKIP() << "runs get no cgroups here: " << why;
    fake_bed bed;
    const session_scope scope;
    deploy_settings settings = bed.settings();
    settings.end_grace.reset();
    // The scope is the deploy account's: here, the account the tests run as.
    settings.deploy_user = account_name(geteuid());
    daemon_state state(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const orphaned_run run = deploy_in_scope_and_kill_keeper(bed, state, settings, 66, scope);
    ASSERT_GT(run.escaped, 0);
    EXPECT_EQ(state.running.count(), 1u) << "its keeper and its own cgroup's processes are gone, not the run";
    EXPECT_FALSE(recorded_end(settings)) << "not recorded as ended";
    EXPECT_EQ(kill(run.playbook, 0), 0);
    EXPECT_EQ(kill(run.escaped, 0), 0);
    EXPECT_TRUE(state.running.cancel(66, 0));
    run_until_done(state, clock_type::now() + std::chrono::seconds(60));
    testing::internal::GetCapturedStdout();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.running.count(), 0u);
    EXPECT_TRUE(testing_support::process_ends(run.playbook));
    EXPECT_TRUE(testing_support::process_ends(run.escaped)) << "forked twice into a session of its own";
    EXPECT_EQ(scope.processes(), std::vector<pid_t>{});
    EXPECT_TRUE(fs::exists(scope.path())) << "not the daemon's to remove";
    EXPECT_EQ(run_cgroups_left(), std::vector<std::string>{});
    const std::optional<playbook_end> end = recorded_end(settings);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, playbook_end_kind::cancelled);
    EXPECT_EQ(said.find("cannot kill"), std::string::npos) << said;
    const std::string log = read_whole(bed.root() / "logs/exp_66.log");
    EXPECT_NE(log.find("==> expdeployd: its run goes on in the session scope " + scope.path() + "\n"), std::string::npos)
        << log;
}

TEST(BookedEnd, ARunInASessionScopeIsTakenUpAfterARestartAndEndedAtItsBookedEnd) {
    std::string why;
    if (!find_run_cgroup_base(why)) GTEST_SKIP() << "runs get no cgroups here: " << why;
    fake_bed bed;
    const session_scope scope;
    deploy_settings settings = bed.settings();
    settings.end_grace.reset();
    settings.deploy_user = account_name(geteuid());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    orphaned_run run;
    {
        daemon_state before(settings);
        run = deploy_in_scope_and_kill_keeper(bed, before, settings, 67, scope);
    }
    ASSERT_GT(run.escaped, 0);
    EXPECT_FALSE(recorded_end(settings));
    settings.end_grace = std::chrono::seconds(1);
    daemon_state after(settings);
    EXPECT_EQ(after.running.count(), 1u) << "reached through the scope in the record";
    run_until_done(after, clock_type::now() + std::chrono::seconds(60));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing_support::process_ends(run.playbook));
    EXPECT_TRUE(testing_support::process_ends(run.escaped));
    EXPECT_EQ(scope.processes(), std::vector<pid_t>{});
    const std::optional<playbook_end> end = recorded_end(settings);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, playbook_end_kind::booked_end);
    const std::string log = read_whole(bed.root() / "logs/exp_67.log");
    const std::string taken = "==> expdeployd: its run goes on in the session scope " + scope.path() + "\n";
    const std::size_t first = log.find(taken);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(taken, first + 1), std::string::npos) << "told once, not again after the restart: " << log;
}

}  // namespace

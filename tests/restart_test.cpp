// A restart forgets nothing that matters: the record tells a daemon started
// afresh which playbooks run (watched again, ended at their booked ends),
// how those that ended meanwhile went, and which descriptions were deployed
// though they kept their names. A pid the kernel gave to another process is
// never taken for a playbook, nor signalled.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/proc_stat.hpp"
#include "daemon/scan.hpp"
#include "fixture.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"
#include "record/sqlite.hpp"
#include "runs/run_set.hpp"

extern char** environ;

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::read_whole;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

std::string description(int id, const std::string& name, const std::string& time) {
    return "exp_id: " + std::to_string(id) + "\nname: " + name + "\ndate: 2000-01-01T00:00\ntime: " + time +
           "\narch: x86\ndir: d\nnodes: [l@h1]\n";
}

using testing_support::scan;
using testing_support::scan_output;

// Serves the daemon's loop for a while, as its pause would.
void serve(daemon_state& state, std::chrono::milliseconds how_long) {
    const auto until = clock_type::now() + how_long;
    while (clock_type::now() < until) state.loop.run_once(until);
}

std::vector<deployment_view> deployments(const deploy_settings& settings) {
    record_reader reader(record_path(settings.state_dir));
    return reader.deployments().value_or(std::vector<deployment_view>{});
}

TEST(Restart, ARunningPlaybookIsWatchedAgainItsIdWaitsAndItEndsAtItsBookedEnd) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.end_grace = std::chrono::seconds(3);
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    bed.drop("first", description(71, "first", "00:00"));
    {
        daemon_state before(settings);
        scan(before, settings);
        ASSERT_EQ(before.running.count(), 1u);
    }  // the daemon goes; its playbook runs on under its keeper
    bed.drop("second", description(71, "second", "00:00"));
    daemon_state after(settings);
    ASSERT_EQ(after.running.count(), 1u) << "taken up again from the record";
    const scan_output waiting = scan(after, settings);
    EXPECT_EQ(waiting.out, "");
    EXPECT_EQ(waiting.err, "expdeployd: experiment 71 (second): waits until the playbook of experiment 71 (first) "
                           "has ended; it is deployed at the first scan after that\n");
    serve(after, std::chrono::seconds(6));
    EXPECT_EQ(after.running.count(), 0u) << "ended at its booked end by the daemon that took it up";
    unsetenv("FAKE_PLAYBOOK_SLEEP");
    EXPECT_EQ(scan(after, settings).out, "Starting deployment of \"[71] second\" ...\n");
    testing_support::await_background(after);

    const std::vector<deployment_view> recorded = deployments(settings);
    ASSERT_EQ(recorded.size(), 2u);
    const deployment_view& first = recorded[1];
    ASSERT_TRUE(first.playbook && first.playbook->end);
    EXPECT_EQ(first.playbook->end->how, playbook_end_kind::booked_end);
    EXPECT_EQ(first.rename, rename_state::done);
    EXPECT_NE(read_whole(bed.root() / "logs/exp_71.log").find("==> expdeployd: the daemon restarted; it watches this playbook again"),
              std::string::npos);
}

// A daemon that starts again only after a booked end has passed announces
// no "ending" of it: that end is behind it.
TEST(Restart, ADaemonBackAfterTheBookedEndAnnouncesNoEnding) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    settings.end_grace = std::chrono::hours(1);
    const fs::path heard = bed.root() / "heard";
    const fs::path hook = bed.root() / "hook";
    testing_support::write_file(hook, "#!/bin/sh\necho \"$EXP_EVENT\" >> '" + heard.string() + "'\n");
    fs::permissions(hook, fs::perms(0755));
    settings.notify_command = hook.string();
    setenv("FAKE_PLAYBOOK_SLEEP", "600", 1);
    bed.drop("late", description(72, "late", "00:30"));
    {
        daemon_state before(settings);
        scan(before, settings);
        ASSERT_EQ(before.running.count(), 1u);
        const auto deadline = clock_type::now() + std::chrono::minutes(1);
        while (read_whole(heard) != "started\n" && clock_type::now() < deadline)
            before.loop.run_once(clock_type::now() + std::chrono::milliseconds(50));
        ASSERT_EQ(read_whole(heard), "started\n");
    }  // the daemon goes; its playbook runs on under its keeper
    unsetenv("FAKE_PLAYBOOK_SLEEP");
    {
        // Away for the whole booking: it began 31 minutes ago and ended one minute ago.
        const std::time_t now = std::time(nullptr);
        sqlite::connection db(record_path(settings.state_dir), sqlite::connection::access::read_write_create, 1000);
        db.execute("UPDATE deployment SET booked_end = " + std::to_string(now - 60) + " WHERE exp_id = 72");
        db.execute("UPDATE playbook SET started_at = " + std::to_string(now - 60 - 1800));
    }
    daemon_state after(settings);
    ASSERT_EQ(after.running.count(), 1u) << "taken up again from the record";
    serve(after, std::chrono::seconds(1));
    ASSERT_TRUE(after.running.cancel(72, 0));
    testing_support::await_background(after);
    EXPECT_EQ(read_whole(heard), "started\ncancelled\n");
}

TEST(Restart, APlaybookThatEndedWhileNoDaemonWatchedIsRecordedFromItsKeepersReport) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    setenv("FAKE_PLAYBOOK_STATUS", "3", 1);
    bed.drop("quick", description(72, "quick", "00:01"));
    {
        daemon_state before(settings);
        scan(before, settings);
    }
    // Its keeper ends and leaves its report while no daemon runs.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    daemon_state after(settings);
    EXPECT_EQ(after.running.count(), 0u);
    const std::vector<deployment_view> recorded = deployments(settings);
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_TRUE(recorded[0].playbook && recorded[0].playbook->end);
    EXPECT_EQ(recorded[0].playbook->end->how, playbook_end_kind::ended);
    ASSERT_TRUE(recorded[0].playbook->end->wait_status);
    EXPECT_EQ(WEXITSTATUS(*recorded[0].playbook->end->wait_status), 3);
    EXPECT_NE(read_whole(bed.root() / "logs/exp_72.log").find("==> expdeployd: playbook ended 3 at "), std::string::npos);
}

// The record says a playbook runs as pid P, started at T; P is now another
// process (started at another time): it is neither watched nor signalled,
// and the playbook counts as ended with no end recorded.
TEST(Restart, APidReusedByAnotherProcessIsNeverTakenForThePlaybook) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    pid_t other = 0;
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    ASSERT_EQ(posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
    const std::optional<proc_stat> stat = read_proc_stat(other);
    ASSERT_TRUE(stat);
    {
        daemon_record record(settings.state_dir);
        deployment_start start;
        start.entry = "gone";
        start.exp_id = 73;
        start.name = "gone";
        start.began = std::time(nullptr);
        start.booked_end = start.began;  // due to be ended at once, were it taken up
        const deployment_id id = record.begin_deployment(start);
        record.note_playbook_started(id, {other, stat->start_ticks + 1, start.began});
    }
    daemon_state after(settings);
    serve(after, std::chrono::milliseconds(1500));
    EXPECT_EQ(after.running.count(), 0u);
    EXPECT_TRUE(same_process_alive(other, stat->start_ticks)) << "the other process was left alone";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    const std::vector<deployment_view> recorded = deployments(settings);
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_TRUE(recorded[0].playbook && recorded[0].playbook->end);
    EXPECT_EQ(recorded[0].playbook->end->how, playbook_end_kind::no_end_recorded);
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

bool is_zombie(pid_t pid) {
    for (int tries = 0; tries < 500; ++tries) {
        const auto stat = read_proc_stat(pid);
        if (stat && stat->state == 'Z') return true;
        usleep(10000);
    }
    return false;
}

// Records a deployment of exp_id whose playbook runs as pid, started at start_ticks.
deployment_id record_running(daemon_record& record, std::int32_t exp_id, pid_t pid, std::uint64_t start_ticks) {
    deployment_start start;
    start.entry = "exp" + std::to_string(exp_id);
    start.exp_id = exp_id;
    start.name = "recorded";
    start.began = std::time(nullptr);
    start.booked_end = start.began + 3600;
    const deployment_id id = record.begin_deployment(start);
    record.note_playbook_started(id, {pid, start_ticks, start.began});
    return id;
}

// Real processes of each kind, recorded as a daemon before would have
// recorded their playbooks: the one still running is watched again, every
// other counts as ended with no end recorded.
TEST(Restart, WhatIsGoneIsMarkedEndedWithNoEndRecordedAndWhatStillRunsIsWatchedAgain) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    const pid_t running = spawn({"/bin/sleep", "60"});
    const pid_t zombie = spawn({"/bin/true"});
    const pid_t gone = spawn({"/bin/true"});
    ASSERT_GT(running, 0);
    ASSERT_GT(zombie, 0);
    ASSERT_GT(gone, 0);
    const std::optional<proc_stat> running_stat = read_proc_stat(running);
    ASSERT_TRUE(running_stat);
    ASSERT_TRUE(is_zombie(zombie));
    const std::uint64_t zombie_ticks = read_proc_stat(zombie)->start_ticks;
    waitpid(gone, nullptr, 0);
    struct recorded {
        pid_t pid;
        std::uint64_t ticks;
        bool still_running;
    };
    const std::vector<recorded> playbooks = {
        {running, running_stat->start_ticks, true},
        {zombie, zombie_ticks, false},
        {gone, running_stat->start_ticks, false},
        {running, running_stat->start_ticks + 1, false},  // the pid, reused
    };
    {
        daemon_record record(settings.state_dir);
        for (std::size_t i = 0; i < playbooks.size(); ++i)
            record_running(record, static_cast<std::int32_t>(i + 1), playbooks[i].pid, playbooks[i].ticks);
    }

    const std::time_t before = std::time(nullptr);
    testing::internal::CaptureStderr();
    std::optional<daemon_state> after(std::in_place, settings);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(after->running.count(), 1u);
    const running_playbook* watched = after->running.running_for(1);
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ(watched->description, "experiment 1 (recorded)");
    const std::string unknown = "its playbook ended while no daemon watched it; how is not known";
    std::size_t told = 0;
    for (std::size_t at = err.find(unknown); at != std::string::npos; at = err.find(unknown, at + 1)) ++told;
    EXPECT_EQ(told, 3u) << err;
    after.reset();
    EXPECT_TRUE(same_process_alive(running, running_stat->start_ticks)) << "left running, not signalled";

    const std::vector<deployment_view> read = deployments(settings);
    ASSERT_EQ(read.size(), playbooks.size());
    for (const deployment_view& view : read) {
        const std::size_t i = static_cast<std::size_t>(view.started.exp_id - 1);
        SCOPED_TRACE(i);
        ASSERT_TRUE(view.playbook);
        if (playbooks[i].still_running) {
            EXPECT_FALSE(view.playbook->end);
        } else {
            ASSERT_TRUE(view.playbook->end);
            EXPECT_EQ(view.playbook->end->how, playbook_end_kind::no_end_recorded);
            EXPECT_FALSE(view.playbook->end->wait_status);
            EXPECT_GE(view.playbook->end->when, before);
            EXPECT_LE(view.playbook->end->when, std::time(nullptr));
        }
    }
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    waitpid(zombie, nullptr, 0);
}

// A record that cannot be read takes nothing up, and loses nothing: a
// start that can read it again takes the playbook up then.
TEST(Restart, ARecordThatCannotBeReadTakesNothingUp) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    const pid_t running = spawn({"/bin/sleep", "60"});
    ASSERT_GT(running, 0);
    const std::optional<proc_stat> stat = read_proc_stat(running);
    ASSERT_TRUE(stat);
    {
        daemon_record record(settings.state_dir);
        record_running(record, 75, running, stat->start_ticks);
    }
    fs::permissions(settings.state_dir, fs::perms(0777));
    testing::internal::CaptureStderr();
    {
        daemon_state offline(settings);
        EXPECT_EQ(offline.running.count(), 0u);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("others can write in it; refused"), std::string::npos) << err;
    fs::permissions(settings.state_dir, fs::perms(0700));
    {
        daemon_state online(settings);
        EXPECT_EQ(online.running.count(), 1u);
    }
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
}

// Stopped between its playbook's start and its rename (a SIGKILL, a power
// cut), the description still has its name: the record knows it was
// deployed, and it is marked started, not deployed twice.
TEST(Restart, ADescriptionWhosePlaybookStartedIsMarkedStartedNotDeployedAgain) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    bed.drop("halfway", description(74, "halfway", "00:01"));
    struct stat st {};
    ASSERT_EQ(stat((bed.root() / "toflash/halfway").c_str(), &st), 0);
    {
        daemon_record record(settings.state_dir);
        deployment_start start;
        start.entry = "halfway";
        start.file = identity_of(st);
        start.exp_id = 74;
        start.name = "halfway";
        start.began = std::time(nullptr);
        const deployment_id id = record.begin_deployment(start);
        record.note_playbook_started(id, {1, 1, start.began});
        record.note_playbook_ended(id, {0, start.began, playbook_end_kind::ended});
    }
    daemon_state after(settings);
    const scan_output output = scan(after, settings);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "expdeployd: ./toflash/halfway: its playbook was started before the daemon stopped; "
                          "marked started now, not deployed again\n");
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/halfway.started"));
    EXPECT_TRUE(bed.calls().empty());
    ASSERT_EQ(deployments(settings).size(), 1u);
    EXPECT_EQ(deployments(settings)[0].rename, rename_state::done);
}

}  // namespace

namespace {

// A keeper held until the daemon has recorded it: should the daemon end in
// between (here: its run set goes without letting it go), the command never
// starts, and its report says so.
TEST(Restart, AHeldKeeperThatIsNeverLetGoNeverStartsItsCommand) {
    testing_support::scratch_dir dir;
    const fs::path ran = dir.path() / "ran";
    fs::create_directory(dir.path() / "runs");
    const owned_fd reports(open((dir.path() / "runs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    pid_t keeper = 0;
    {
        event_loop loop;
        run_set runs(loop, keeper_place{KEEPER_BIN, reports.get()});
        int error = 0;
        const run_id held = runs.start_kept({{"touch", ran.string()}, std::nullopt, "held"}, "held.end", std::nullopt,
                                       std::chrono::seconds(1), nullptr, error, true);
        ASSERT_NE(held, no_run) << error;
        keeper = runs.keeper_pid(held);
    }
    int status = 0;
    ASSERT_EQ(waitpid(keeper, &status, 0), keeper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(ran));
    const std::optional<run_end_report> report = parse_end_report(read_whole(dir.path() / "runs/held.end"));
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->not_started);
}

}  // namespace

// What the notify command is told on each event of an experiment, when
// "ending" comes, and how its runs go: through the real keeper, its output
// into the experiment's log, a failing or hanging one reported once and
// never waited for.
#include "supervise/notify_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/owned_fd.hpp"
#include "fixture.hpp"
#include "runs/keeper_protocol.hpp"
#include "runs/spawn.hpp"
#include "supervise/notifications.hpp"

using namespace expdeployd;
using testing_support::nul_separated;
using testing_support::read_whole;
using testing_support::scratch_dir;
using testing_support::write_file;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The order matters: the first test pairs these with its list of words by index, and the keeper
// test expects the log in this order.
const notify_event every_event[] = {notify_event::started, notify_event::failed,    notify_event::held,
                                    notify_event::ending,  notify_event::ended,     notify_event::cancelled,
                                    notify_event::withdrawn};

// Values a description can hold that a shell would read as code, or that
// would break a line.
notify_subject hostile_subject() {
    notify_subject s;
    // A negative number, to show that the sign reaches EXP_ID and the messages.
    s.exp_id = -12;
    s.name = "it's \"$(touch /tmp/owned)\" `id`; $HOME\r\nBcc: x";
    s.entry = "exp 12;rm -rf ~";
    s.owner = "alice";
    s.hosts = {"node1", "10.0.0.2", "[fe80::1]"};
    s.start = 1798070400;    // 2026-12-24T00:00:00Z
    s.end = 1798070400 + 5400;
    s.status = "push to node2: ended 255";
    s.log = "./logs/exp_-12.log";
    return s;
}

// Fits hostile_subject() alone, since its number, owner, hosts and times are written out here.
// Name, entry, status and log are taken over unchanged, which is the point: nothing is quoted or
// escaped. The lists are compared whole, so order counts and an additional variable is a failure.
std::vector<std::string> expected_environment(std::string_view event, const notify_subject& s) {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG=C.UTF-8",
            "EXP_EVENT=" + std::string(event),
            "EXP_ID=-12",
            "EXP_NAME=" + s.name,
            "EXP_ENTRY=" + s.entry,
            "EXP_OWNER=alice",
            "EXP_HOSTS=node1 10.0.0.2 [fe80::1]",
            "EXP_FAILED_HOSTS=",
            "EXP_START=2026-12-24T00:00:00Z",
            "EXP_END=2026-12-24T01:30:00Z",
            "EXP_STATUS=" + s.status,
            "EXP_LOG=" + s.log};
}

TEST(Notify, EachEventGivesTheWholeEnvironmentWithTheValuesAsTheyAre) {
    const std::vector<std::string_view> words = {"started", "failed",    "held",     "ending",
                                                 "ended",   "cancelled", "withdrawn"};
    const notify_subject subject = hostile_subject();
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(event_word(every_event[i]), words[i]);
        const command cmd = notify_command("/usr/local/sbin/notify", every_event[i], subject);
        // The command has no arguments: the values travel in the environment alone, so no shell
        // splits or expands them on the way.
        EXPECT_EQ(cmd.argv, std::vector<std::string>{"/usr/local/sbin/notify"}) << words[i];
        EXPECT_EQ(cmd.env, expected_environment(words[i], subject)) << words[i];
        EXPECT_EQ(cmd.what, "experiment -12 (" + subject.name + "): notify command for the " + std::string(words[i]) +
                                " event");
    }
}

TEST(Notify, AnExperimentWithoutHostsOrStatusHasThemEmpty) {
    notify_subject subject;
    subject.exp_id = 3;
    const std::vector<std::string> env = notify_environment(notify_event::withdrawn, subject);
    // Whole entries are compared, so "EXP_HOSTS=" matches just a variable that is set and empty.
    // An unset start is time 0, shown as the first second of 1970.
    for (const char* variable : {"EXP_HOSTS=", "EXP_STATUS=", "EXP_OWNER=", "EXP_START=1970-01-01T00:00:00Z"})
        EXPECT_NE(std::find(env.begin(), env.end(), variable), env.end()) << variable;
}

// "ending" comes 10 minutes before the booked end, for bookings longer than 20 minutes.
TEST(Notify, EndingIsDueOnceTenMinutesBeforeTheEndOfALongerBooking) {
    const std::time_t start = 1798070400;
    struct row {
        std::int64_t minutes_booked;
        std::int64_t seconds_in;
        bool sent;
        bool due;
    };
    // For 30 minutes the notice is due from second 1200 up to but not including second 1800,
    // unless it was sent already. A late check at 25 minutes still sends it. For 21 minutes it is
    // due from minute 11. For 20 minutes the same sum would give minute 10, but such a booking
    // gets none.
    const row rows[] = {
        // 15 minutes: never.
        {15, 0, false, false},
        {15, 5 * 60, false, false},
        {15, 14 * 60 + 59, false, false},
        // 20 minutes is not longer than 20.
        {20, 10 * 60, false, false},
        // 30 minutes: at 20, until the end, once.
        {30, 19 * 60 + 59, false, false},
        {30, 20 * 60, false, true},
        {30, 25 * 60, false, true},
        {30, 20 * 60, true, false},
        {30, 30 * 60, false, false},
        {30, 40 * 60, false, false},
        {21, 11 * 60, false, true},
    };
    for (const row& r : rows) {
        const std::time_t end = start + r.minutes_booked * 60;
        EXPECT_EQ(ending_notice_due(end, r.minutes_booked * 60, start + r.seconds_in, r.sent), r.due)
            << r.minutes_booked << " min booked, at " << r.seconds_in << " s, sent " << r.sent;
    }
    // 1800 - 600 = 1200 seconds after the start. A booking of 900 seconds has no such moment.
    EXPECT_EQ(ending_notice_at(start + 1800, 1800), start + 1200);
    EXPECT_EQ(ending_notice_at(start + 900, 900), std::nullopt);
}

// The status is in the form that waitpid gives: an exit status sits in the high byte, so 3 << 8 is
// "exited with 3", and a bare SIGKILL is "ended by that signal". end_requested tells that the run
// was asked to stop.
run_finish ended_with(std::optional<int> status, bool end_requested = false) {
    run_finish finish;
    if (status) finish.report = run_end_report{*status, 0, end_requested, 0};
    return finish;
}

TEST(Notify, EachFaultIsToldApart) {
    const milliseconds limit(60000);
    struct row {
        run_finish finish;
        milliseconds ran;
        std::optional<hook_fault> fault;
        std::string text;
    };
    run_finish keeper_only;
    // No report of the run's end, just the keeper's own exit status, which is then what gets told.
    keeper_only.keeper_status = 4 << 8;
    // SIGTERM after a requested end is a timeout and not a plain signal. With neither a report nor
    // a keeper status the running time decides: 10 ms gives "how is not known", the full limit
    // gives a timeout.
    const std::vector<row> rows = {
        {ended_with(0), milliseconds(10), std::nullopt, ""},
        {ended_with(3 << 8), milliseconds(10), hook_fault::failed, "ended with status 3"},
        {ended_with(SIGKILL), milliseconds(10), hook_fault::signalled, "ended by signal 9 (Killed)"},
        {ended_with(SIGTERM, true), limit, hook_fault::timed_out, "stopped at its time limit of 1 min"},
        {keeper_only, milliseconds(10), hook_fault::failed, "ended with status 4"},
        {run_finish{}, milliseconds(10), hook_fault::end_unknown, "ended, how is not known"},
        {run_finish{}, limit, hook_fault::timed_out, "stopped at its time limit of 1 min"},
    };
    for (const row& r : rows) {
        const std::optional<hook_fault> fault = fault_of(r.finish, r.ran, limit);
        EXPECT_EQ(fault, r.fault) << r.text;
        // The report's status goes before the keeper's, which serves when there is no report.
        const std::optional<int> status =
            r.finish.report ? std::optional<int>(r.finish.report->wait_status) : r.finish.keeper_status;
        if (fault) {
            EXPECT_EQ(fault_text(*fault, status, limit), r.text);
        }
    }
    EXPECT_EQ(fault_text(hook_fault::cannot_start, std::nullopt, limit), "cannot start");
}

// A hook that writes down how it was started, beside itself: its
// environment and arguments as the kernel holds them, one file per event.
constexpr std::string_view recording_hook =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "cat /proc/$$/environ > \"$here/$EXP_EVENT.environ\"\n"
    "cat /proc/$$/cmdline > \"$here/$EXP_EVENT.cmdline\"\n"
    "echo \"the hook heard $EXP_EVENT\"\n";

// Puts the script into the folder, which is created if need be, and returns its path. The owner's
// execute bit is needed because the hook is started directly, through its #! line.
fs::path install_hook(const fs::path& folder, std::string_view script) {
    fs::create_directories(folder);
    const fs::path hook = folder / "hook";
    write_file(hook, script);
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return hook;
}

// The command as a background run gives it to its keeper.
keeper_request request_for(const command& cmd, int log_fd) {
    keeper_request request;
    request.log = log_fd >= 0;
    request.log_limit = 1 << 20;
    request.what = cmd.what;
    request.argv = cmd.argv;
    request.env = cmd.env;
    return request;
}

// Through the real keeper, started with the daemon's environment as every
// background run is: the hook gets its own environment and nothing of the
// daemon's.
TEST(Notify, TheHookGetsItsEnvironmentThroughTheKeeperAndNoDaemonVariable) {
    scratch_dir dir;
    const fs::path hook = install_hook(dir.path() / "hooks", recording_hook);
    const std::string log = (dir.path() / "exp.log").string();
    // Opened for appending, since all the runs below write to this one log and each must add to
    // what the others left.
    const owned_fd log_fd(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // Set in this process, which plays the daemon, so the keeper inherits it. The exact comparison
    // of the hook's environment fails if it gets any further.
    setenv("EXPDEPLOYD_TEST_DAEMON_ONLY", "leaked", 1);
    const notify_subject subject = hostile_subject();
    for (const notify_event event : every_event) {
        const command cmd = notify_command(hook.string(), event, subject);
        // The log is open with O_CLOEXEC, so its descriptor has to be named here for the keeper to
        // get it.
        const int pass[] = {log_fd.get()};
        pid_t keeper = 0;
        ASSERT_EQ(spawn_child(keeper_argv(KEEPER_BIN, request_for(cmd, log_fd.get())), -1, -1,
                              child_group::own_session, keeper, pass),
                  0);
        int status = 0;
        // Each keeper is awaited before the next one starts, which is what gives the log a fixed
        // order.
        ASSERT_EQ(waitpid(keeper, &status, 0), keeper);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string word(event_word(event));
        // The kernel keeps the environment as it was handed to the script's interpreter, entries
        // separated by NUL bytes, so line breaks inside a value survive the comparison.
        EXPECT_EQ(nul_separated(read_whole(dir.path() / "hooks" / (word + ".environ"))),
                  expected_environment(word, subject));
        // For a script the kernel starts the program on its #! line and adds the script's path. A
        // third word would mean that arguments had been passed.
        EXPECT_EQ(nul_separated(read_whole(dir.path() / "hooks" / (word + ".cmdline"))),
                  (std::vector<std::string>{"/bin/sh", hook.string()}))
            << "the script's interpreter, then the script alone";
    }
    unsetenv("EXPDEPLOYD_TEST_DAEMON_ONLY");
    std::string heard;
    for (const notify_event event : every_event) heard += "the hook heard " + std::string(event_word(event)) + "\n";
    EXPECT_EQ(read_whole(log), heard) << "its output goes into the experiment's log";
    // The subject's name holds a command that would create this file if it were evaluated.
    EXPECT_FALSE(fs::exists("/tmp/owned"));
}

// The daemon's side: a notifier with its background runs on a loop of its own.
struct notifier_bed {
    // The order of the members matters. The folder comes first because end_reports is opened
    // inside it, and runs is built from the loop and that descriptor. As members are destroyed in
    // reverse, the runs go before the loop and the descriptor they use.
    scratch_dir dir;
    event_loop loop;
    owned_fd end_reports;
    run_set runs;
    deploy_settings settings;
    // Optional because the notifier can be built only after the constructor's body has filled in
    // the settings.
    std::optional<notifier> notify;

    // An empty script stands for a hook that is not there: its path is set but no file is made.
    // The limit goes into push_timeout, which bounds the hook's runs too.
    explicit notifier_bed(std::string_view script, milliseconds limit = milliseconds(60000))
        : end_reports(open_end_reports(dir.path())), runs(loop, keeper_place{KEEPER_BIN, end_reports.get()}) {
        // The slash at the end is needed because file names are appended to this text directly, as
        // subject() does.
        settings.log_dir = (dir.path() / "logs").string() + "/";
        settings.push_timeout = limit;
        settings.notify_command = script.empty() ? (dir.path() / "hooks" / "missing").string()
                                                 : install_hook(dir.path() / "hooks", script).string();
        notify.emplace(runs, settings);
    }

    // Static, since it is called from the initializer list, when just dir and loop have been
    // built.
    static owned_fd open_end_reports(const fs::path& root) {
        fs::create_directory(root / "runs");
        return owned_fd(open((root / "runs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    notify_subject subject() const {
        notify_subject s;
        s.exp_id = 12;
        s.name = "blink test";
        s.owner = "alice";
        s.log = settings.log_dir + "exp_12.log";
        return s;
    }

    // Runs the loop until every run has ended, or a minute has passed.
    void await_runs() {
        // One deadline for the whole wait, also handed to run_once, so a run that never ends
        // cannot block the test for good.
        const auto deadline = event_loop::clock::now() + std::chrono::minutes(1);
        while (runs.count() > 0 && event_loop::clock::now() < deadline) loop.run_once(deadline);
    }

    std::string log() const { return read_whole(dir.path() / "logs" / "exp_12.log"); }
};

TEST(Notifier, AHookThatSucceedsIsNotedInTheLogAndNotReported) {
    notifier_bed bed("#!/bin/sh\necho 'mailed the owner'\n");
    testing::internal::CaptureStderr();
    // Returns while the hook is still under way; await_runs then turns the loop until it is over.
    bed.notify->notify(notify_event::started, bed.subject());
    bed.await_runs();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string log = bed.log();
    // The note comes first: the hook is held until it is written.
    const std::size_t running = log.find("==> expdeployd: notify command for the started event: running, pid ");
    // Output and closing note are searched for as one text, so nothing may stand between them.
    const std::size_t output = log.find("\nmailed the owner\n==> expdeployd: notify command for the started event: ended 0\n");
    ASSERT_NE(running, std::string::npos) << log;
    ASSERT_NE(output, std::string::npos) << log;
    EXPECT_LT(running, output) << log;
    EXPECT_TRUE(fs::is_empty(bed.dir.path() / "runs")) << "its end report is taken";
}

TEST(Notifier, AFailingHookIsReportedOnceForItsKindOfFailure) {
    notifier_bed bed("#!/bin/sh\necho 'no mail today' >&2\nexit 3\n");
    testing::internal::CaptureStderr();
    // Each run is awaited, so the first failure is known before the second hook starts. All three
    // end with status 3, which makes them one kind.
    for (const notify_event event : {notify_event::started, notify_event::failed, notify_event::ended}) {
        bed.notify->notify(event, bed.subject());
        bed.await_runs();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The exact text shows that just the first run was reported. The later two are found in the
    // log, where the note says "ended 3" rather than "ended with status 3".
    EXPECT_EQ(err, "expdeployd: experiment 12 (blink test): notify command for the started event: ended with status 3 "
                   "(log: " + bed.settings.log_dir + "exp_12.log); later runs of " + bed.settings.notify_command +
                   " that fail this way are not reported\n");
    const std::string log = bed.log();
    for (const char* event : {"started", "failed", "ended"})
        EXPECT_NE(log.find("==> expdeployd: notify command for the " + std::string(event) + " event: ended 3\n"),
                  std::string::npos)
            << event << "\n" << log;
    // The hook wrote this to its standard error, which therefore goes into the log as well.
    EXPECT_NE(log.find("no mail today\n"), std::string::npos);
}

// A hook that hangs is ended at the push time limit, and the daemon does
// not wait for it meanwhile: the next step runs at once.
TEST(Notifier, AHangingHookIsEndedAtItsLimitReportedOnceAndHoldsNothingUp) {
    // With exec the shell becomes sleep itself, so there is one process to stop and no child left
    // behind. The limit of 1000 ms is the "1 s" in the messages.
    notifier_bed bed("#!/bin/sh\nexec sleep 600\n", milliseconds(1000));
    testing::internal::CaptureStderr();
    bed.notify->notify(notify_event::started, bed.subject());
    EXPECT_EQ(bed.runs.count(), 1u);
    // A second run on the same loop, with a limit of its own. run_one returns once this one has
    // ended, which must not need the hook to end.
    const command push{{"true"}, std::nullopt, "push to node1"};
    EXPECT_TRUE(succeeded(run_one(bed.runs, push, milliseconds(10000))));
    EXPECT_EQ(bed.runs.count(), 1u) << "the push ended while the hook still ran";
    bed.await_runs();
    // Hangs again and is stopped again. As the same kind of failure it appears in the log but not
    // in the errors.
    bed.notify->notify(notify_event::ended, bed.subject());
    bed.await_runs();
    EXPECT_EQ(bed.runs.count(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "expdeployd: experiment 12 (blink test): notify command for the started event: stopped at its time "
                   "limit of 1 s (log: " + bed.settings.log_dir + "exp_12.log); later runs of " +
                   bed.settings.notify_command + " that fail this way are not reported\n");
    EXPECT_NE(bed.log().find("==> expdeployd: notify command for the ended event: stopped at its time limit of 1 s\n"),
              std::string::npos)
        << bed.log();
}

TEST(Notifier, AMissingHookIsReportedOnceAndNothingIsStarted) {
    notifier_bed bed("");
    testing::internal::CaptureStderr();
    bed.notify->notify(notify_event::started, bed.subject());
    bed.notify->notify(notify_event::ended, bed.subject());
    // The loop has not been turned since, so the failed start must have been dealt with inside
    // notify itself.
    EXPECT_EQ(bed.runs.count(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "expdeployd: experiment 12 (blink test): notify command for the started event: cannot start: No such "
              "file or directory (log: " + bed.settings.log_dir + "exp_12.log); later runs of " +
                  bed.settings.notify_command + " that fail this way are not reported\n");
    // The second event is not reported any more, but the log still tells of it.
    EXPECT_NE(bed.log().find("==> expdeployd: notify command for the ended event: cannot start: No such file or "
                             "directory\n"),
              std::string::npos);
}

// A log that cannot be opened is reported once for the run, naming its
// step, and not at all when the experiment's other writers said so already.
TEST(Notifier, ALogThatCannotBeOpenedIsReportedOnceAndNotAgainAfterItsOtherWriters) {
    notifier_bed bed("#!/bin/sh\nexit 0\n");
    // A plain file where the log folder should be makes the opening fail with "Not a directory",
    // even for root, whom permission bits would not stop.
    testing_support::write_file(bed.dir.path() / "logs", "");
    testing::internal::CaptureStderr();
    bed.notify->notify(notify_event::started, bed.subject());
    bed.await_runs();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string said = "expdeployd: experiment 12 (blink test): notify command for the started event: the log "
                             "folder: cannot open ";
    EXPECT_EQ(err.find(said), 0u) << err;
    // A single line, though the hook ran and ended as well: the unopened log is told once for the
    // run, and the hook's success adds nothing.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(": Not a directory; its output goes to the daemon's output\n"), std::string::npos) << err;

    log_faults known;
    // Fails as it would for another writer of this experiment's log, and leaves the error in
    // known.
    open_log(bed.settings, 12, known.open_error);
    // Without an error recorded here, the silence expected below would prove nothing.
    ASSERT_FALSE(known.open_error.empty());
    testing::internal::CaptureStderr();
    bed.notify->notify(notify_event::ended, bed.subject(), known);
    bed.await_runs();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Notifier, WithoutANotifyCommandNothingRuns) {
    notifier_bed bed("#!/bin/sh\nexit 0\n");
    bed.settings.notify_command.clear();
    // A second notifier, built after the command was cleared; the bed's own was made while one was
    // set.
    notifier quiet(bed.runs, bed.settings);
    quiet.notify(notify_event::started, bed.subject());
    EXPECT_EQ(bed.runs.count(), 0u);
    // Not even the log folder is made, so the missing command is noticed before the log is opened.
    EXPECT_FALSE(fs::exists(bed.dir.path() / "logs"));
}

}  // namespace

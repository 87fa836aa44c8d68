// The program over a drop folder, a log folder, the daemon's record and its
// run folder: what it lists, and what it never reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "base/constants.hpp"
#include "base/log_line.hpp"
#include "base/times.hpp"
#include "experiment/exp_log.hpp"
#include "record/support.hpp"
#include "runs/run_cgroup.hpp"
#include "support.hpp"

using namespace expdeployd;
using namespace expq_testing;
using nlohmann::json;

namespace {

// Runs expq over a bed of a drop folder, a record and a run folder, and compares its listing,
// messages and exit status with what was put there. A test drops descriptions, notes deployments
// and their ends in the record, stands in for the daemon where one matters, and then runs the
// program. by_entry keys the JSON listing by entry name, so that checks need not depend on its
// order. Processes the tests start themselves serve as live keepers, and pids paired with a
// made-up start time serve as dead ones. The last groups cover the timeline, the page, the node
// table and the playbook's results on each host.
std::map<std::string, json> by_entry(const std::string& out) {
    std::map<std::string, json> found;
    for (const json& item : json::parse(out)) found[item["entry"]] = item;
    return found;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own bed and
// nothing dropped or recorded in one reaches another.
class Expq : public ::testing::Test {
protected:
    expq_bed bed_;
};

// Two passes over one bed: first a folder without faults, which gives exit status 0, then the same
// folder with a clash and a refused description added, which gives 1.
TEST_F(Expq, JsonListsEveryDescriptionAndTheExitStatusTellsOfClashes) {
    bed_.drop("soon", description(3, "2099-01-01T10:00", "01:30", "x@n1, y@n2"));
    bed_.drop("first.started", description(4, "2000-01-01T10:00", "00:10", "x@n1"));
    // A name ending in a tilde is passed over without being judged: the listing below has two
    // entries and no refused one.
    bed_.drop("first~", "an editor's backup\n");
    // Five minutes ago is recent enough for the started entry to be listed without --all.
    const std::time_t began = std::time(nullptr) - 300;
    const deployment_id id = bed_.deploy("first.started", "first", 4, {"n1"}, began, 4242, 1);
    // The record keeps raw wait statuses. An exit code sits in the second byte, so 3 << 8 is a
    // normal exit with 3 and is worded "ended 3".
    bed_.record().note_playbook_ended(id, {3 << 8, began + 60, playbook_end_kind::ended});
    expq_result result = bed_.run({"--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    const json listed = json::parse(result.out);
    ASSERT_EQ(listed.size(), 2u);
    // Checked by position, since the order is part of the result: the started entry comes before
    // the waiting one.
    EXPECT_EQ(listed[0]["entry"], "first.started");
    EXPECT_EQ(listed[0]["state"], "started");
    EXPECT_EQ(listed[0]["run"], "ended 3");
    EXPECT_EQ(listed[0]["started"], utc_stamp(began));
    EXPECT_EQ(listed[0]["compile"], "ended 0");
    EXPECT_EQ(listed[0]["playbook"]["status"], "ended 3");
    // The noted end is 60 seconds after began, yet 58 are expected: the time is not counted from
    // the start of the deployment.
    EXPECT_EQ(listed[0]["ran_s"], 58);
    EXPECT_EQ(listed[1]["entry"], "soon");
    EXPECT_EQ(listed[1]["state"], "waiting");
    EXPECT_EQ(listed[1]["exp_id"], 3);
    // The duration 01:30 is 90 minutes, and 90 * 60 gives 5400 seconds.
    EXPECT_EQ(listed[1]["duration_s"], 5400);
    EXPECT_EQ(listed[1]["hosts"], json({"n1", "n2"}));
    EXPECT_EQ(listed[1]["clashes"], json::array());
    EXPECT_EQ(listed[1]["owner"], "root");
    // Only the part up to the seconds is compared; what follows it in the text is left open.
    EXPECT_TRUE(listed[1]["start"].get<std::string>().starts_with("2099-01-01T10:00:00"));

    // Another date and another host, so the shared id 3 is the only ground for a clash with
    // "soon".
    bed_.drop("again", description(3, "2099-06-01T10:00", "01:30", "x@n3"));
    // The byte 0xFF cannot occur in UTF-8, so it must be escaped or the JSON could not be parsed.
    // It is expected back as the four characters \xFF.
    bed_.drop("odd", "name: \xff\n");
    result = bed_.run({"--json"});
    EXPECT_EQ(result.status, 1);
    const json clashing = json::parse(result.out);
    ASSERT_EQ(clashing.size(), 4u);
    // "soon" starts in January and "again" in June, so "soon" stays at index 1. The refused entry,
    // which has no start to sort by, comes last.
    EXPECT_EQ(clashing[1]["clashes"], json({"again"}));
    EXPECT_EQ(clashing[3]["state"], "refused");
    EXPECT_EQ(clashing[3]["name"], "\\xFF");
    EXPECT_EQ(clashing[3]["start"], nullptr);

    result = bed_.run({});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("  clashes with again: the same id 3"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("started " + utc_stamp(began) +
                              ", compile: ended 0, pushes: n1 ended 0; ended 3: first.started, owner root, id 4"),
              std::string::npos)
        << result.out;
    // Compared in full, so the text listing must say this once and nothing more. No daemon was
    // stood in for in this test.
    EXPECT_EQ(result.err, "expq: no daemon watches " + bed_.drop_dir_text() + "\n");
}

// Each state, as the record's rows and the processes of this machine tell it.
TEST_F(Expq, TheStateOfEachEntryFromItsRecordRows) {
    // Two live processes: keeper stands for playbooks that still run, and other lends its pid to a
    // row that must not count as running.
    sleeper keeper, other;
    ASSERT_GT(keeper.pid(), 0);
    const std::time_t began = std::time(nullptr) - 600;
    const std::string past = "2000-01-01T10:00";
    // Drops the description under its .started name, records the deployment, and notes an end only
    // when one is given. The host is made from the id, so entries made here share no host with one
    // another.
    const auto deployed = [&](const std::string& name, std::int32_t id, pid_t pid, std::uint64_t ticks,
                              std::optional<playbook_end> end) {
        bed_.drop(name + ".started", description(id, past, "01:00", "x@h" + std::to_string(id)));
        const deployment_id row = bed_.deploy(name + ".started", name, id, {"h" + std::to_string(id)}, began, pid, ticks);
        if (end) bed_.record().note_playbook_ended(row, *end);
        return row;
    };
    const std::time_t end_at = began + 100;
    // Counts as running because both the pid and the start ticks match a live process; the pid
    // alone would not do, as "reused" shows.
    deployed("running", 1, keeper.pid(), keeper.start_ticks(), std::nullopt);
    deployed("ended0", 2, 4242, 1, playbook_end{0, end_at, playbook_end_kind::ended});
    deployed("ended3", 3, 4242, 1, playbook_end{3 << 8, end_at, playbook_end_kind::ended});
    // A bare signal number is the wait status of a process killed by that signal, so SIGKILL reads
    // as "ended by signal 9".
    deployed("killed", 4, 4242, 1, playbook_end{SIGKILL, end_at, playbook_end_kind::ended});
    // The same status as for "cancelled" below. Only the kind makes one read as ended at its
    // booked end and the other as cancelled.
    deployed("booked", 5, 4242, 1, playbook_end{SIGTERM, end_at, playbook_end_kind::booked_end});
    // The last value is the uid of the one who cancelled; 0 is worded "cancelled by root".
    deployed("cancelled", 6, 4242, 1, playbook_end{SIGTERM, end_at, playbook_end_kind::cancelled, 0});
    deployed("noend", 7, 4242, 1, playbook_end{std::nullopt, end_at, playbook_end_kind::no_end_recorded});
    // Recorded as running, but the process with its pid started at another time.
    deployed("reused", 8, other.pid(), other.start_ticks() + 1, std::nullopt);
    // No end was noted and no process matches pid 999999 with start tick 1, so the run is told as
    // "no end recorded".
    deployed("gone", 9, 999999, 1, std::nullopt);
    // The .started name alone makes it started. Without a row in the record, its run is told as
    // "not in the record".
    bed_.drop("unrecorded.started", description(10, past, "01:00", "x@h10"));
    // Its rename failed: the daemon will not deploy it again.
    bed_.drop("kept", description(11, past, "01:00", "x@h11"));
    bed_.record().note_rename_failed(bed_.deploy("kept", "kept", 11, {"h11"}, began, 4242, 1), "Permission denied", began);
    bed_.drop("withdrawn-one", description(13, "2099-01-01T10:00", "01:00", "x@h13"));
    // The identity is taken from the file while it still lies in the drop folder, so this must
    // come before the rename below.
    bed_.record().note_withdrawal({"withdrawn-one", identity_of(bed_.status_of("withdrawn-one")), 13, "e13", 0, 0,
                                   std::time(nullptr) - 60, bed_.drop_dir_text() + "withdrawn/withdrawn-one"});
    fs::create_directory(bed_.drop_dir() / "withdrawn");
    fs::rename(bed_.drop_dir() / "withdrawn-one", bed_.drop_dir() / "withdrawn" / "withdrawn-one");
    // Due on the host of the running one, under a daemon that holds such ones back.
    bed_.drop("held", description(15, past, "01:00", "x@H1"));
    // As long overdue as "held", but its host h16 is used by no running experiment, so it is
    // listed as due.
    bed_.drop("due", description(16, past, "01:00", "x@h16"));
    bed_.stand_in_daemon(true);
    // Written last: the record's writes above may take seconds on a busy disk.
    bed_.drop_fresh("settling", description(14, past, "01:00", "x@h14"));
    // Its file was removed while it runs. Removed last, so that no file made
    // here takes its inode with its modification time and passes for it.
    bed_.drop("removed.started", description(12, past, "01:00", "x@h12"));
    // Recorded while the file still exists and with a live keeper, so the row can be listed as
    // running after the file has gone.
    bed_.deploy("removed.started", "removed", 12, {"h12"}, began, keeper.pid(), keeper.start_ticks());
    fs::remove(bed_.drop_dir() / "removed.started");

    const expq_result result = bed_.run({"--json"});
    EXPECT_EQ(result.err, "") << result.err;
    // Not const, because operator[] is used on it below. That operator adds an empty item for a
    // missing name.
    std::map<std::string, json> listed = by_entry(result.out);
    // An empty run means that the field is not checked for that row, which is so for the entries
    // that were not started.
    struct row {
        std::string entry, state, run;
    } rows[] = {
        {"running.started", "started", "running"},
        {"ended0.started", "started", "ended 0"},
        {"ended3.started", "started", "ended 3"},
        {"killed.started", "started", "ended by signal 9"},
        {"booked.started", "started", "ended at its booked end: ended by signal 15"},
        {"cancelled.started", "started", "cancelled by root: ended by signal 15"},
        {"noend.started", "started", "no end recorded"},
        {"reused.started", "started", "no end recorded"},
        {"gone.started", "started", "no end recorded"},
        {"unrecorded.started", "started", "not in the record"},
        {"kept", "started", "no end recorded"},
        {"removed", "started", "running"},
        {"withdrawn-one", "withdrawn", ""},
        {"settling", "settling", ""},
        {"held", "held", ""},
        {"due", "due", ""},
    };
    // Compared before the loop, since looking up a missing entry there would add it to the map and
    // hide the gap.
    EXPECT_EQ(listed.size(), std::size(rows)) << result.out;
    for (const row& r : rows) {
        const json& item = listed[r.entry];
        EXPECT_EQ(item["state"], r.state) << r.entry << ": " << item;
        if (!r.run.empty()) {
            EXPECT_EQ(item["run"], r.run) << r.entry;
        }
    }
    // "kept" was deployed, so the record's playbook pid 4242 is its keeper: not a live one.
    EXPECT_EQ(listed["kept"]["playbook"]["pid"], 4242);
    // The entry is known from the record alone, so it goes by the plain name "removed", without
    // the .started ending.
    EXPECT_EQ(listed["removed"]["in_folder"], false);
    // The description says H1 and the running one h1. They are taken as the same host, and the
    // answer gives it in lower case.
    EXPECT_EQ(listed["held"]["held_for"], json::parse(R"({"exp_id":1,"host":"h1"})"));
    EXPECT_EQ(listed["withdrawn-one"]["withdrawn_by"], "root");
    const expq_result text = bed_.run({});
    EXPECT_NE(text.out.find("started " + utc_stamp(began) + ", compile: ended 0, pushes: h12 ended 0; running: removed "
                            "(its file has gone), owner root, id 12"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("held, waits for experiment 1 on host h1: held, owner root, id 15"), std::string::npos)
        << text.out;
}

// A running experiment that "kept" stands for: its pid is a live keeper.
TEST_F(Expq, AnUnrenamedOneIsRunningWhileItsKeeperLives) {
    // This process is what sets the case apart from "kept" in the test above, whose recorded
    // keeper is dead and whose run has no recorded end.
    sleeper keeper;
    bed_.drop("kept", description(11, "2000-01-01T10:00", "01:00", "x@h11"));
    bed_.record().note_rename_failed(
        bed_.deploy("kept", "kept", 11, {"h11"}, std::time(nullptr) - 60, keeper.pid(), keeper.start_ticks()),
        "Permission denied", std::time(nullptr));
    EXPECT_EQ(by_entry(bed_.run({"--json"}).out)["kept"]["run"], "running");
    // The same id on another host, so only the id can clash. An experiment that is running under
    // its old name still takes part in the check.
    bed_.drop("kept-again", description(11, "2000-01-01T10:00", "01:00", "x@h12"));
    const expq_result result = bed_.run({});
    EXPECT_NE(result.out.find("clashes with kept: the same id 11"), std::string::npos) << result.out;
}

// A run whose keeper was killed lives on in its cgroup, or in the session
// scope its playbook was moved to: expq lists it as running while a process
// is there (a scope only while its folder is the cgroup that was noted), and
// as ended without a record once none is.
TEST_F(Expq, ARunWhoseKeeperIsGoneRunsWhileItsCgroupsHoldAProcess) {
    std::string why;
    const std::optional<std::string> base = find_run_cgroup_base(why);
    if (!base) GTEST_SKIP() << "runs get no cgroups here: " << why;
    int error = 0;
    // Our own pid in the cgroup names keeps two runs of the tests on one machine from meeting in
    // the same folder.
    const std::string tag = std::to_string(getpid());
    // This cgroup stays empty throughout. Runs recorded with it can count as running only through
    // a noted scope.
    const std::optional<run_cgroup> own = run_cgroup::make(*base, "expq-run." + tag, error);
    ASSERT_TRUE(own) << std::strerror(error);
    const std::optional<run_cgroup> scope = run_cgroup::make(*base, "expq-scope." + tag, error);
    ASSERT_TRUE(scope) << std::strerror(error);
    const pid_t left = fork();
    ASSERT_GE(left, 0);
    if (left == 0) {
        // The child moves itself by writing its own pid into the scope's cgroup.procs. The result
        // of fclose counts too, because the buffered text may reach the kernel only then.
        std::FILE* procs = std::fopen((scope->path() + "/cgroup.procs").c_str(), "w");
        if (procs == nullptr || std::fprintf(procs, "%d\n", getpid()) < 0 || std::fclose(procs) != 0) _exit(1);
        // Stays in the cgroup until the parent kills it.
        pause();
        _exit(0);
    }
    const auto until_populated = [&](bool wanted) {
        // At most 3000 waits of 10 milliseconds, about 30 seconds. The state is then read again,
        // so that the result tells what holds and not how the loop ended.
        for (int tries = 0; tries < 3000 && scope->populated() != wanted; ++tries) usleep(10000);
        return scope->populated() == wanted;
    };
    ASSERT_TRUE(until_populated(true)) << "the process never entered its cgroup";
    const std::time_t began = std::time(nullptr) - 60;
    // Three ways to record the same live process: in the run's own cgroup, in a scope noted with
    // its right id, and in one noted with the id plus one. The last has the right path, yet must
    // not count.
    const struct {
        std::string entry, cgroup, scopes;
    } runs[] = {
        {"in-its-own", scope->path(), ""},
        {"in-a-scope", own->path(), cgroup_notes_text({{scope->id(), scope->path()}})},
        {"in-another-scope", own->path(), cgroup_notes_text({{scope->id() + 1, scope->path()}})},
    };
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        // The ids are 17, 18 and 19, and the hosts are named after them, so the three runs do not
        // clash.
        const std::int32_t id = 17 + static_cast<std::int32_t>(i);
        bed_.drop(runs[i].entry + ".started", description(id, "2000-01-01T10:00", "01:00", "x@h" + std::to_string(id)));
        // Pid 999999 with start tick 1 stands for a keeper that is gone, which leaves the cgroups
        // as the only sign of life.
        bed_.deploy(runs[i].entry + ".started", runs[i].entry, id, {"h" + std::to_string(id)}, began, 999999, 1,
                    "ended 0", runs[i].cgroup, runs[i].scopes);
    }
    std::map<std::string, json> listed = by_entry(bed_.run({"--json"}).out);
    EXPECT_EQ(listed["in-its-own.started"]["run"], "running");
    EXPECT_EQ(listed["in-a-scope.started"]["run"], "running");
    EXPECT_EQ(listed["in-another-scope.started"]["run"], "no end recorded") << "its scope's folder is another cgroup";
    kill(left, SIGKILL);
    waitpid(left, nullptr, 0);
    // The wait is needed even after the child was reaped, as the cgroup's populated state may
    // follow a moment later.
    ASSERT_TRUE(until_populated(false));
    listed = by_entry(bed_.run({"--json"}).out);
    // Nothing in the record changed since the first listing. Only the process has gone, and all
    // three runs now read the same.
    for (const auto& run : runs) EXPECT_EQ(listed[run.entry + ".started"]["run"], "no end recorded") << run.entry;
    // The kernel removes a cgroup folder only when no process is left in it, so this has to come
    // after the kill and the wait.
    own->remove();
    scope->remove();
}

// The log is the programs' output: nothing in it, and no log at all, a FIFO
// nobody writes or a folder in its place, changes what expq lists.
TEST_F(Expq, NoLineOfALogChangesTheListingAndNoLogIsRead) {
    sleeper keeper;
    const std::time_t began = std::time(nullptr) - 60;
    bed_.drop("exp5.started", description(5, "2000-01-01T10:00", "01:00", "x@n1"));
    const deployment_id id = bed_.deploy("exp5.started", "exp5", 5, {"n1"}, began, keeper.pid(), keeper.start_ticks());
    const fs::path log = bed_.root() / "logs" / "exp_5.log";
    // The listing made without a log is the yardstick: each later one must equal it byte for byte.
    const expq_result without_log = bed_.run({"--json"});
    EXPECT_EQ(by_entry(without_log.out)["exp5.started"]["run"], "running");

    // Lines in the daemon's own format that claim a failed push and an ended run, while the record
    // and the live keeper say that it still runs.
    const std::string forged = log_line("deployment of exp5 at " + utc_stamp(began)) + log_step("push to n1", "ended 7") +
                               log_footer(0, began + 1, 1) + log_line("playbook started, pid 1");
    testing_support::write_file(log, forged);
    EXPECT_EQ(bed_.run({"--json"}).out, without_log.out) << "forged daemon lines";
    fs::remove(log);
    // Opening a FIFO to read blocks until someone opens it to write, so a program that opened the
    // log would hang here.
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    const expq_result with_fifo = bed_.run({"--json"}, 5);
    EXPECT_EQ(with_fifo.status, 0) << with_fifo.err;
    EXPECT_EQ(with_fifo.out, without_log.out) << "a FIFO nobody writes";
    fs::remove(log);
    fs::create_directory(log);
    EXPECT_EQ(bed_.run({"--json"}).out, without_log.out) << "a folder";

    // The counterpart of the checks above: a change in the record does change the listing, so the
    // equal outputs were not those of a program that ignores its sources.
    bed_.record().note_playbook_ended(id, {SIGKILL, began + 30, playbook_end_kind::ended});
    EXPECT_EQ(by_entry(bed_.run({"--json"}).out)["exp5.started"]["run"], "ended by signal 9");
}

// From any directory: the folders come from the run folder of the daemon
// that runs on this machine; the command line wins over them.
TEST_F(Expq, FindsTheDaemonsFoldersFromAnotherDirectory) {
    bed_.drop("due", description(3, "2000-01-01T10:00", "01:00", "x@n1"));
    // Only the run folder is given, so the drop folder has to come from what the daemon wrote
    // there.
    const std::vector<std::string> run_dir = {"--run-dir", (bed_.root() / "run").string()};

    // With nothing in the run folder, expq falls back to ./toflash/ in its working directory,
    // which does not exist. A folder that cannot be listed gives exit status 2.
    expq_result alone = bed_.finish(bed_.start(run_dir));
    EXPECT_EQ(alone.status, 2) << "no daemon, no run folder: ./toflash/ is not there";
    EXPECT_EQ(alone.err, "expq: no daemon watches ./toflash/\nexpq: cannot list the drop folder ./toflash/: No such "
                         "file or directory\n");

    // Unchanged for a minute, it has not settled for a daemon that waits two.
    bed_.stand_in_daemon(false, 120);
    expq_result patient = bed_.finish(bed_.start(run_dir));
    EXPECT_TRUE(patient.out.starts_with("settling")) << patient.out;
    bed_.daemon_leaves();
    // A run folder as daemons wrote it before they told their settle time.
    std::string older = format_run_info({bed_.drop_dir_text(), "/l/", "/s/", getpid(), false, 120, "/n"});
    // Cuts everything from that key to the end of the text. The node list goes with it, which the
    // second check below relies on.
    older.erase(older.find("settle_seconds="));
    // A missing key falls back to the built-in settle time and not to 0, with which every file
    // would count as settled at once.
    EXPECT_EQ(parse_run_info(older)->settle_seconds, SETTLE_SECONDS);
    // Nor their node list: those daemons checked hosts against none.
    EXPECT_EQ(parse_run_info(older)->nodes_file, "");
    // Written and read back with a settle time and a node list that differ from the fallbacks, so
    // a key lost on the way would show.
    const std::optional<run_info> told = parse_run_info(format_run_info({"/d/", "/l/", "/s/", 7, true, 120, "/e/nodes"}));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->settle_seconds, 120);
    EXPECT_EQ(told->nodes_file, "/e/nodes");

    bed_.stand_in_daemon();
    expq_result watched = bed_.finish(bed_.start(run_dir));
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_EQ(watched.err, "");
    EXPECT_TRUE(watched.out.starts_with("due, deployed at the next scan: due, owner root, id 3")) << watched.out;

    // The run folder still tells the drop folder after the daemon has left, so the listing works
    // and the exit status stays 0; only the note on stderr and the wording change.
    bed_.daemon_leaves();
    expq_result left = bed_.finish(bed_.start(run_dir));
    EXPECT_EQ(left.status, 0);
    EXPECT_EQ(left.err, "expq: no daemon watches " + bed_.drop_dir_text() + "\n") << "said once";
    EXPECT_TRUE(left.out.starts_with("due; no daemon watches " + bed_.drop_dir_text() + ": due, owner root"))
        << left.out;

    // An empty folder, so an empty listing proves that it was read in place of the daemon's
    // folder, which holds "due".
    fs::create_directory(bed_.root() / "other");
    std::vector<std::string> with_drop = run_dir;
    with_drop.insert(with_drop.end(), {"--drop-dir", (bed_.root() / "other").string()});
    EXPECT_EQ(bed_.finish(bed_.start(with_drop)).out, "") << "--drop-dir wins";
}

TEST_F(Expq, MineTheirsAndEveryone) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    // One file for each kind of owner: root, an account with a name, and a uid without one. The
    // start dates rise from day to day, which fixes the order checked below.
    bed_.drop("root-one", description(1, "2099-01-01T10:00", "01:00", "x@n1"));
    bed_.drop("nobodys", description(2, "2099-01-02T10:00", "01:00", "x@n1"));
    bed_.drop("nameless", description(3, "2099-01-03T10:00", "01:00", "x@n1"));
    ASSERT_EQ(chown((bed_.drop_dir() / "nobodys").c_str(), 65534, 65534), 0);
    // The uid 54321 is taken to have no account here, so its owner is expected as the bare number.
    ASSERT_EQ(chown((bed_.drop_dir() / "nameless").c_str(), 54321, 54321), 0);
    // Returns the entry names in the order expq lists them, so the comparisons below check both
    // the choice and the order.
    const auto entries = [&](const std::vector<std::string>& args) {
        std::vector<std::string> names;
        std::vector<std::string> with_json = args;
        with_json.push_back("--json");
        for (const json& item : json::parse(bed_.run(with_json).out)) names.push_back(item["entry"]);
        return names;
    };
    EXPECT_EQ(entries({}), (std::vector<std::string>{"root-one", "nobodys", "nameless"}));
    // The test runs as root, so --mine picks the file that was not given away.
    EXPECT_EQ(entries({"--mine"}), std::vector<std::string>{"root-one"});
    EXPECT_EQ(entries({"--user", "nobody"}), std::vector<std::string>{"nobodys"});
    // --user takes a number as well as a name, which is the only way to ask for an owner without
    // an account.
    EXPECT_EQ(entries({"--user", "54321"}), std::vector<std::string>{"nameless"});
    const std::map<std::string, json> listed = by_entry(bed_.run({"--json"}).out);
    EXPECT_EQ(listed.at("nameless")["owner"], "54321");
    EXPECT_EQ(listed.at("nameless")["owner_uid"], 54321);
    EXPECT_EQ(listed.at("nobodys")["owner"], "nobody");
    EXPECT_NE(bed_.run({}).out.find(": nobodys, owner nobody, id 2"), std::string::npos);
    const expq_result unknown = bed_.run({"--user", "no-such-user-here"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.err.starts_with("expq: --user: no user no-such-user-here\n")) << unknown.err;
    // The two options each name an owner, so giving both is a usage error even when they would
    // agree.
    EXPECT_EQ(bed_.run({"--mine", "--user", "root"}).status, 2);
}

TEST_F(Expq, StartedOnesOlderThanADayOnlyWithAll) {
    // Twice 86400 seconds, well past the one-day limit, so the time the test itself takes does not
    // matter.
    const std::time_t two_days_ago = std::time(nullptr) - 2 * 86400;
    bed_.drop("old.started", description(1, "2000-01-01T10:00", "01:00", "x@n1"));
    bed_.record().note_playbook_ended(bed_.deploy("old.started", "old", 1, {"n1"}, two_days_ago, 4242, 1),
                                      {0, two_days_ago + 60, playbook_end_kind::ended});
    bed_.drop("new.started", description(2, "2000-01-01T10:00", "01:00", "x@n1"));
    // No end is noted and the keeper is dead, yet it is listed: what counts here is how long ago
    // it started.
    bed_.deploy("new.started", "new", 2, {"n1"}, std::time(nullptr) - 60, 4242, 1);
    EXPECT_EQ(by_entry(bed_.run({"--json"}).out).count("old.started"), 0u);
    EXPECT_EQ(by_entry(bed_.run({"--json", "--all"}).out).count("old.started"), 1u);
    EXPECT_EQ(by_entry(bed_.run({"--json"}).out).count("new.started"), 1u);
}

// A writer killed in the middle of a change, with the daemon stopped, leaves
// a record that only the daemon may roll back: expq says so once and lists
// the folder without it.
TEST_F(Expq, ARecordThatCannotBeReadIsSaidOnce) {
    bed_.drop("exp5.started", description(5, "2000-01-01T10:00", "01:00", "x@n1"));
    bed_.drop("later", description(6, "2099-01-01T10:00", "01:00", "x@n2"));
    bed_.deploy("exp5.started", "exp5", 5, {"n1"}, std::time(nullptr) - 60, 4242, 1);
    const std::string path = record_path((bed_.root() / "state").string());
    // The record is closed first, so that the half-written change is made with no other writer at
    // work, as after a daemon that has stopped.
    bed_.stop_record();
    ASSERT_TRUE(record_testing::leave_a_half_written_change(path));
    const expq_result result = bed_.run({});
    // An unreadable record is told on stderr but is no failure, as the folder can still be listed.
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("expq: cannot read the record " + path + ": it was left in the middle of a change, which "
                              "the daemon undoes when it next opens it; the listing shows what the drop folder holds, "
                              "without it\n"),
              std::string::npos)
        << result.err;
    // Without the record only the .started name tells that it was deployed, so the line says
    // "started" and nothing of how the run went.
    EXPECT_NE(result.out.find("started; record unreadable: exp5.started, owner root, id 5"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("waiting, starts 2099-01-01 10:00"), std::string::npos) << result.out;
}

// expq agrees with the daemon on what it will not read yet, and on what it
// refuses without reading.
TEST_F(Expq, SettlingTooLargeAndSkippedEntries) {
    const std::string future = description(3, "2099-01-01T10:00", "01:00", "x@n1");
    bed_.drop("settled", future);
    bed_.drop_fresh("just-written", description(4, "2099-02-01T10:00", "01:00", "x@n2"));
    bed_.drop_fresh("dated-ahead", description(5, "2000-01-01T10:00", "01:00", "x@n3"));
    // A modification time a day ahead counts as not settled. The start date has long passed, so
    // the entry would be listed as due if the time were ignored.
    bed_.set_mtime("dated-ahead", std::time(nullptr) + 86400);
    // Lacks all fields but the id. It is refused although it is fresh, so a settling file is
    // already checked for what it should hold.
    bed_.drop_fresh("broken-and-fresh", "exp_id: 6\n");
    std::string large = description(7, "2000-01-01T10:00", "01:00", "x@n4");
    // Filled with newlines to exactly one byte over the limit, the smallest size that must be
    // refused.
    large += std::string(MAX_DESCRIPTION_BYTES + 1 - large.size(), '\n');
    bed_.drop("large", large);
    bed_.drop("large-but-fresh", large);
    // The same bytes as "large" but just modified: it is listed as settling, so its size is held
    // against it only after it has settled.
    bed_.set_mtime("large-but-fresh", std::time(nullptr));
    // This name and the two after it are of the kind editors leave behind. Two of the files hold a
    // valid description, so it is the name that keeps them out of the listing.
    bed_.drop("exp12.save", future);
    bed_.drop(".exp12.kate-swp", future);
    bed_.drop("4913", "");
    // The FIFO, the link and the folder are not regular files and are left out, even though the
    // link leads to a valid description.
    ASSERT_EQ(mkfifo((bed_.drop_dir() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(bed_.drop_dir() / "settled", bed_.drop_dir() / "link");
    fs::create_directory(bed_.drop_dir() / "folder");

    expq_result result = bed_.run({"--json"});
    EXPECT_EQ(result.status, 1);
    std::map<std::string, json> listed = by_entry(result.out);
    // Six of the twelve entries remain. The other six are the three editor files, the FIFO, the
    // link and the folder.
    ASSERT_EQ(listed.size(), 6u) << result.out;
    EXPECT_EQ(listed["settled"]["state"], "waiting");
    EXPECT_EQ(listed["just-written"]["state"], "settling");
    EXPECT_EQ(listed["just-written"]["exp_id"], 4);
    EXPECT_EQ(listed["dated-ahead"]["state"], "settling") << "not due: the daemon waits for it to settle";
    EXPECT_EQ(listed["broken-and-fresh"]["state"], "refused");
    EXPECT_EQ(listed["large"]["state"], "refused");
    EXPECT_EQ(listed["large"]["reasons"], json({"larger than 4 MiB"}));
    EXPECT_EQ(listed["large-but-fresh"]["state"], "settling");

    result = bed_.run({});
    EXPECT_NE(result.out.find("settling, read once it has gone unchanged for the settle time: just-written, owner root, "
                              "id 4"),
              std::string::npos)
        << result.out;
    // An entry refused for its size has "no id", although its text holds id 7: its content was not
    // read.
    EXPECT_NE(result.out.find("refused: large, owner root, no id\n  refused: larger than 4 MiB\n"), std::string::npos)
        << result.out;
}

// Settling ones book their hosts: a second description submitted at once clashes with them.
TEST_F(Expq, ASettlingOneClashes) {
    // Booked from 10:00 to 11:00, while the second runs from 10:30 to 11:30, so they overlap for
    // half an hour. The hosts n1 and N1 count as one.
    bed_.drop_fresh("first", description(3, "2099-01-01T10:00", "01:00", "x@n1"));
    bed_.drop_fresh("second", description(4, "2099-01-01T10:30", "01:00", "x@N1"));
    const expq_result result = bed_.run({});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("  clashes with second: both on n1 at the same time\n"), std::string::npos) << result.out;
}

TEST_F(Expq, UsageErrorsAndAMissingFolderExitWithTwo) {
    // An unknown option, a stray word, --follow without a name, and --follow together with --json
    // or --wait. Each must give 2 and not the 1 that stands for clashes and refusals.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-such-option"}, {"stray"}, {"--follow", "a", "--json"}, {"--follow"},
          {"--follow", "a", "--wait", "b"}})
        EXPECT_EQ(bed_.run(args).status, 2) << args[0];
    // fs::remove takes only an empty folder away; nothing was dropped in this test, so it
    // succeeds.
    fs::remove(bed_.drop_dir());
    EXPECT_EQ(bed_.run({}).status, 2);
    // The drop folder is gone by now, so --help must answer before the folder is looked at.
    const expq_result help = bed_.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: expq")) << help.out;
}

}  // namespace

namespace {

using namespace expq_testing;

// The bed at a glance: the chart, the page and the nodes, from one reading
// of the folder and the record.
TEST_F(Expq, TheTimelineThePageAndTheNodesShowTheQueueAndTheRecord) {
    const std::time_t now = std::time(nullptr);
    char soon[32];
    std::tm fields{};
    // Two hours ahead, so the entry is still waiting whenever the test runs. It is written in
    // local time and without seconds, which puts it up to 59 seconds earlier.
    const std::time_t in_two_hours = now + 7200;
    localtime_r(&in_two_hours, &fields);
    std::strftime(soon, sizeof soon, "%Y-%m-%dT%H:%M", &fields);
    bed_.drop("later", description(7, soon, "01:00", "x@n1, y@n2"));
    bed_.drop("ran.started", description(8, "2000-01-01T10:00", "00:10", "x@n3"));
    const deployment_id id = bed_.deploy("ran.started", "ran", 8, {"n3"}, now - 600, 4242, 1);
    bed_.record().note_playbook_ended(id, {0, now - 500, playbook_end_kind::ended});

    // Fixes the chart's width, so the result does not depend on the terminal. It is taken back
    // after the run because the environment is shared by all tests in this process.
    setenv("COLUMNS", "100", 1);
    const expq_result timeline = bed_.run({"--timeline"});
    unsetenv("COLUMNS");
    EXPECT_EQ(timeline.status, 0) << timeline.err;
    // The newline before the name and the blank after it make sure that a row starts with the
    // host, and that the name is not just found somewhere in the text.
    for (const char* row : {"n1 ", "n2 ", "n3 "}) EXPECT_NE(timeline.out.find(std::string("\n") + row), std::string::npos) << timeline.out;
    EXPECT_NE(timeline.out.find("one column: "), std::string::npos);

    const fs::path page = bed_.root() / "page.html";
    const expq_result html = bed_.run({"--html", page.string()});
    EXPECT_EQ(html.status, 0) << html.err;
    const std::string text = testing_support::read_whole(page);
    EXPECT_NE(text.find("data-id=\"7\""), std::string::npos);
    // This state comes from the dropped file and the next from an end with status 0 in the record,
    // so the page must draw on both.
    EXPECT_NE(text.find("state-waiting"), std::string::npos);
    EXPECT_NE(text.find("state-ended-ok"), std::string::npos);

    const expq_result nodes = bed_.run({"--nodes", "--json"});
    EXPECT_EQ(nodes.status, 0) << nodes.err;
    const json listed = json::parse(nodes.out);
    // n1 and n2 come from the waiting description and n3 from the recorded run, one item for each
    // host.
    ASSERT_EQ(listed.size(), 3u) << nodes.out;
    // "soon" is no time that --from can read, which is a usage error and not an empty chart.
    EXPECT_EQ(bed_.run({"--timeline", "--from", "soon"}).status, 2);
    EXPECT_EQ(bed_.run({"--timeline", "--html"}).status, 2);
}

// The run folder tells the daemon's node list: a due description on a host
// outside it is listed refused with the daemon's reason, and --nodes lists
// every node of the list, the others unknown.
TEST_F(Expq, TakesTheDaemonsNodeListFromItsRunFolder) {
    const std::string list = (bed_.root() / "nodes").string();
    testing_support::write_file(list, "n1 site=lab\nn2\n");
    // Sets the mode outright, whatever the umask: readable by everyone, writable by the owner
    // alone.
    chmod(list.c_str(), 0644);
    // n1 is in the list and n9 is not; a single host outside the list is enough to have the
    // description refused.
    bed_.drop("due", description(3, "2000-01-01T10:00", "01:00", "x@n1, x@n9"));
    bed_.stand_in_daemon();
    // Tells the path of the node list through the run folder. Nothing on expq's command line names
    // it, so the refusal below can only come from here.
    bed_.write_run_info(getpid(), false, SETTLE_SECONDS, list);
    const std::vector<std::string> run_dir = {"--run-dir", (bed_.root() / "run").string()};

    const expq_result listing = bed_.finish(bed_.start(run_dir));
    EXPECT_EQ(listing.status, 1) << "a refused description is listed";
    EXPECT_NE(listing.out.find("\n  refused: host \"n9\" is not a node of this bed (not in the node list " + list + ")\n"),
              std::string::npos)
        << listing.out;
    std::vector<std::string> nodes_args = run_dir;
    nodes_args.insert(nodes_args.end(), {"--nodes", "--json"});
    const expq_result nodes = bed_.finish(bed_.start(nodes_args));
    EXPECT_EQ(nodes.status, 0) << nodes.err;
    const json parsed = json::parse(nodes.out);
    // The two nodes of the list and n9, which only the refused description names. n2 is listed
    // although no experiment uses it.
    ASSERT_EQ(parsed.size(), 3u) << nodes.out;
    EXPECT_EQ(parsed[0]["host"], "n1");
    // The text "site=lab" after the host's name in the list becomes an attribute with that key and
    // value.
    EXPECT_EQ(parsed[0]["attributes"]["site"], "lab");
    EXPECT_EQ(parsed[1]["host"], "n2");
    EXPECT_EQ(parsed[1]["state"], "ok");
    EXPECT_EQ(parsed[2]["host"], "n9");
    EXPECT_EQ(parsed[2]["state"], "unknown");
}

}  // namespace

namespace {

using namespace expq_testing;

// What the playbook did on each node, as the daemon recorded it: the
// listing words it, --json gives each host with numbers as numbers, and the
// nodes count a playbook that failed on a node beside its failed pushes.
TEST_F(Expq, ShowsWhatThePlaybookDidOnEachNode) {
    const std::time_t now = std::time(nullptr);
    bed_.drop("flash.started", description(9, "2000-01-01T10:00", "00:10", "x@node1, x@node2, x@node3"));
    const deployment_id id = bed_.deploy("flash.started", "flash", 9, {"node1", "node2", "node3"}, now - 600, 4242, 1);
    // A wait status with the exit code 2 in its second byte, worded as "ended 2" in the listing.
    playbook_end end{2 << 8, now - 500, playbook_end_kind::ended};
    // The numbers are ok, changed, failed, unreachable and skipped, in that order, as the JSON
    // below shows. The message carries an escape sequence that would clear a terminal if it were
    // printed raw.
    end.hosts = {{"node1", 2, 1, 1, 0, 0, "flash", "no device \x1b[2J"},
                 {"node2", 5, 2, 0, 0, 1, "", ""},
                 {"node3", 0, 0, 0, 1, 0, "Prepare", "ssh: connect to host node3 port 22: Connection refused"}};
    bed_.record().note_playbook_ended(id, end);
    // A second word on an end already recorded adds no rows, and is no change the record must keep.
    bed_.record().note_playbook_ended(id, end);
    // Zero shows that the repeated end left nothing waiting to be written.
    EXPECT_EQ(bed_.record().waiting(), 0u);

    const expq_result text = bed_.run({});
    EXPECT_EQ(text.status, 0) << text.err;
    // The unreachable node comes first, then the failed one with its task and message. node2 had
    // no trouble and is not named, and the escape byte is printed as the characters \x1B.
    EXPECT_NE(text.out.find("; ended 2: node3 unreachable; node1 failed at task 'flash': no device \\x1B[2J: flash.started"),
              std::string::npos)
        << text.out;

    const expq_result listed = bed_.run({"--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const json hosts = json::parse(listed.out)[0]["playbook"]["hosts"];
    EXPECT_EQ(hosts, json::parse(R"([
        {"host": "node1", "ok": 2, "changed": 1, "failed": 1, "unreachable": 0, "skipped": 0,
         "failed_task": "flash", "message": "no device \\x1B[2J"},
        {"host": "node2", "ok": 5, "changed": 2, "failed": 0, "unreachable": 0, "skipped": 1,
         "failed_task": null, "message": null},
        {"host": "node3", "ok": 0, "changed": 0, "failed": 0, "unreachable": 1, "skipped": 0,
         "failed_task": "Prepare", "message": "ssh: connect to host node3 port 22: Connection refused"}])"));

    const expq_result nodes = bed_.run({"--nodes", "--json"});
    EXPECT_EQ(nodes.status, 0) << nodes.err;
    std::map<std::string, json> by_host;
    for (const json& node : json::parse(nodes.out)) by_host[node["host"]] = node;
    // The push to node1 ended with 0, so the one failure counted here comes from the playbook
    // alone.
    EXPECT_EQ(by_host["node1"]["failed_in_a_row"], 1);
    EXPECT_EQ(by_host["node1"]["last_playbook"]["status"], "playbook failed at task 'flash'");
    EXPECT_EQ(by_host["node1"]["last_push"]["status"], "ended 0");
    // The playbook as a whole ended with 2, but node2 had no failed task and was reachable, so
    // nothing is counted against it.
    EXPECT_EQ(by_host["node2"]["failed_in_a_row"], 0);
    // An unreachable node counts as a failure as well, under its own wording and without the
    // task's name.
    EXPECT_EQ(by_host["node3"]["failures"][0]["status"], "playbook unreachable");
    const expq_result lines = bed_.run({"--nodes"});
    EXPECT_NE(lines.out.find("last push: "), std::string::npos);
    EXPECT_NE(lines.out.find(", playbook unreachable; failed in a row: 1\n"), std::string::npos) << lines.out;
}

}  // namespace

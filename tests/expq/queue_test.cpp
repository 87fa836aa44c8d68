// The queue's rules as pure functions: how a recorded deployment stands,
// which deployment a file is, what is held, what clashes, what is listed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>

#include "bed/listing.hpp"
#include "bed/queue.hpp"
#include "bed/queue_record.hpp"
#include "bed/run.hpp"
#include "experiment/host.hpp"
#include "support.hpp"

using namespace expdeployd;
using namespace expq_testing;

namespace {

// The time at which the rules are tried. Dates in the tests are chosen around it: 11:00 the same
// day is due, the next day is waiting.
const std::time_t now = start_time("2030-01-01T12:00");

// Knows one user and gives digits for the rest, so the texts for a uid with a name and one without
// are both tested without asking the machine.
std::string named(uid_t uid) { return uid == 1001 ? "alice" : std::to_string(uid); }

queue_entry entry(const std::string& name, const std::string& text) { return make_entry(name, text, now); }

// The file's text agrees with the record in the id only. Its date, length and host are
// deliberately different, so a value wrongly taken from the file instead of the record shows up.
queue_entry started(const std::string& name, const deployment_view& view, bool keeper_alive) {
    queue_entry item = entry(name, description(view.started.exp_id, "2000-01-01T00:00", "00:10", "x@other"));
    take_deployment(item, view, standing_of(view, keeper_alive, named));
    return item;
}

// An end 60 s before now, by default a plain one. The first argument is a wait status, so an exit
// with 3 is passed as 3 << 8.
playbook_end ended(int wait_status, playbook_end_kind how = playbook_end_kind::ended,
                   std::optional<uid_t> by = std::nullopt) {
    return {wait_status, now - 60, how, by};
}

TEST(RunStanding, FromTheRecordRowsAndWhetherTheKeeperLives) {
    deployment_view no_playbook = deployment(5, {"n1"}, now - 600);
    // Three views without a playbook are built on one another: given up with a reason, still under
    // way, and cancelled on the way.
    no_playbook.playbook.reset();
    no_playbook.no_playbook_reason = "its pushes were stopped by a second stop signal";
    deployment_view under_way = no_playbook;
    // Both the reason and the end must go: a deployment under way has neither, and with an end set
    // it would count as given up.
    under_way.no_playbook_reason.reset();
    under_way.ended.reset();
    deployment_view cancelled_under_way = no_playbook;
    cancelled_under_way.no_playbook_reason = "cancelled by alice during its deployment";
    // The uid is what changes the sentence: with it the text is "cancelled by alice during its
    // deployment: no playbook", without it a reason is put after "no playbook: ".
    cancelled_under_way.cancelled_by = 1001;
    struct row {
        const char* what;
        deployment_view view;
        // Passed in and not looked up, so pid 4242 needn't exist. A recorded end wins over a live
        // pid, which may be another process by now; without one, a dead keeper means no end
        // recorded. A playbook with pid 0 is still deploying.
        bool keeper_alive;
        run_kind kind;
        std::string text;
    } rows[] = {
        {"running", deployment(5, {"n1"}, now - 600), true, run_kind::running, "running"},
        {"ended 0", deployment(5, {"n1"}, now - 600, 4242, 777, ended(0)), false, run_kind::ended, "ended 0"},
        {"ended 3", deployment(5, {"n1"}, now - 600, 4242, 777, ended(3 << 8)), false, run_kind::ended, "ended 3"},
        {"ended by a signal", deployment(5, {"n1"}, now - 600, 4242, 777, ended(SIGKILL)), false, run_kind::ended,
         "ended by signal 9"},
        {"at its booked end", deployment(5, {"n1"}, now - 600, 4242, 777, ended(SIGTERM, playbook_end_kind::booked_end)),
         false, run_kind::ended, "ended at its booked end: ended by signal 15"},
        {"cancelled by its owner",
         deployment(5, {"n1"}, now - 600, 4242, 777, ended(0, playbook_end_kind::cancelled, 1001)), false,
         run_kind::ended, "cancelled by alice: ended 0"},
        {"cancelled by a uid without a name",
         deployment(5, {"n1"}, now - 600, 4242, 777, ended(SIGTERM, playbook_end_kind::cancelled, 4321)), false,
         run_kind::ended, "cancelled by 4321: ended by signal 15"},
        {"recorded with no end",
         deployment(5, {"n1"}, now - 600, 4242, 777, playbook_end{std::nullopt, now, playbook_end_kind::no_end_recorded}),
         false, run_kind::no_end_recorded, "no end recorded"},
        {"recorded as running, its keeper gone", deployment(5, {"n1"}, now - 600), false, run_kind::no_end_recorded,
         "no end recorded"},
        {"its end recorded while something else has the pid", deployment(5, {"n1"}, now - 600, 4242, 777, ended(0)),
         true, run_kind::ended, "ended 0"},
        {"its playbook starting", deployment(5, {"n1"}, now - 600, 0, 0), false, run_kind::deploying, "deploying"},
        {"given up without a playbook", no_playbook, false, run_kind::ended,
         "no playbook: its pushes were stopped by a second stop signal"},
        {"its pushes under way", under_way, false, run_kind::deploying, "deploying"},
        {"cancelled while under way", cancelled_under_way, false, run_kind::ended,
         "cancelled by alice during its deployment: no playbook"},
    };
    for (const row& r : rows) {
        const run_standing got = standing_of(r.view, r.keeper_alive, named);
        EXPECT_EQ(got.kind, r.kind) << r.what;
        EXPECT_EQ(got.text, r.text) << r.what;
    }
    // The argument tells whether the record could be read. A record that was read and lacks the
    // file is reported differently from one that couldn't be read.
    EXPECT_EQ(standing_without_record(true).text, "not in the record");
    EXPECT_EQ(standing_without_record(false).text, "record unreadable");
}

// An exit code is passed on as it is, so 3 << 8, or 768, gives 3. An end by a signal gives 1, not
// 128 plus the signal, and so does an end that was never recorded.
TEST(RunStanding, ExitStatusAsSrunGivesIt) {
    EXPECT_EQ(exit_status_of(ended(0)), 0);
    EXPECT_EQ(exit_status_of(ended(3 << 8)), 3);
    EXPECT_EQ(exit_status_of(ended(SIGKILL)), 1);
    EXPECT_EQ(exit_status_of(ended(SIGTERM, playbook_end_kind::booked_end)), 1);
    EXPECT_EQ(exit_status_of({std::nullopt, now, playbook_end_kind::no_end_recorded}), 1);
}

// The state comes from the text and the time, except that a name ending in .started decides by
// itself. A start time equal to now already counts as due.
TEST(Queue, EveryStateOfADescriptionAsTheDaemonSeesIt) {
    struct row {
        std::string file, text;
        queue_state state;
    } rows[] = {
        {"later", description(1, "2030-01-02T00:00", "01:00", "a@n1"), queue_state::waiting},
        {"now", description(1, "2030-01-01T12:00", "01:00", "a@n1"), queue_state::due},
        {"broken", "exp_id: 1\nname: x\n", queue_state::refused},
        {"p.started", description(1, "2030-01-01T10:00", "04:00", "a@n1"), queue_state::started},
    };
    for (const row& r : rows) EXPECT_EQ(entry(r.file, r.text).state, r.state) << r.file;
    const queue_entry refused = entry("broken", "exp_id: 1\nname: x\n");
    // Missing fields are gathered into a single reason, while other faults get one each.
    EXPECT_EQ(refused.reasons, std::vector<std::string>{"missing date, time, dir, arch"});
    const queue_entry two_faults = entry("two", "exp_id: 1\nname: x\ndate: 2030-01-02T00:00\ntime: 1\ndir: /abs\narch: x\n");
    EXPECT_EQ(two_faults.reasons.size(), 2u) << "one reason per fault";
}

// A started entry that the record holds takes the record's id, hosts and
// times, whatever its file says now.
TEST(Queue, AStartedOneTakesWhatTheRecordHolds) {
    // The recorded host keeps its capital letter in the entry and so in the listing. Only the
    // booking has it as n2, the spelling in which hosts are compared.
    const queue_entry item = started("exp5.started", deployment(5, {"n1", "N2"}, now - 600), true);
    EXPECT_EQ(item.state, queue_state::started);
    EXPECT_EQ(item.exp_id, 5);
    EXPECT_EQ(item.hosts, (std::vector<std::string>{"n1", "N2"}));
    EXPECT_EQ(item.since, now - 600);
    EXPECT_EQ(item.run.text, "running");
    const std::optional<booking> books = booking_of(item);
    // Both optionals are checked before the lines below look into them; an entry may book nothing,
    // or book without a window.
    ASSERT_TRUE(books && books->window);
    EXPECT_EQ(books->window->start, now - 600) << "from when its deployment began";
    // Deployed 600 s ago and booked for 3600 s, so the window ends 3000 s after now. The file's
    // ten minutes play no part.
    EXPECT_EQ(books->window->end, now - 600 + 3600) << "to its booked end";
    EXPECT_EQ(books->hosts, (std::vector<std::string>{"n1", "n2"}));
    EXPECT_EQ(books->state, booking_state::running);
    // An ended deployment still gives a booking, in a state of its own. The clash test below needs
    // that: its id stays used though its hosts are free.
    EXPECT_EQ(booking_of(started("e.started", deployment(5, {"n1"}, now - 600, 1, 1, ended(0)), false))->state,
              booking_state::ended);
    EXPECT_FALSE(booking_of(entry_of_withdrawal({"w", {}, 6, "w", 0, 0, now, "./toflash/withdrawn/w"})))
        << "a withdrawn one books nothing";
}

TEST(QueueRecord, WhichDeploymentAFileIs) {
    // Zeroed first, so only the three fields that make up a file's identity carry a value.
    struct stat st {};
    st.st_dev = 2049;
    st.st_ino = 1005;
    st.st_mtim = {0, 1};  // the identity deployment() gives exp 5
    deployment_view renamed = deployment(5, {"n1"}, now - 600);
    deployment_view older = deployment(5, {"n1"}, now - 9000);
    // Two deployments of the same file, differing in id and in when they began, so the record has
    // to choose between them.
    older.id = 4;
    deployment_view failed = renamed, pending = renamed, pending_no_playbook = renamed;
    // Besides the identity, two things decide what an unrenamed file is: the state of the rename
    // and, while that is pending, whether a playbook was started.
    failed.rename = rename_state::failed;
    pending.rename = rename_state::pending;
    pending_no_playbook.rename = rename_state::pending;
    pending_no_playbook.playbook.reset();

    const queue_record record({renamed, older}, {});
    EXPECT_EQ(record.of_started(st, "exp5")->id, renamed.id) << "the newest of the file as it is";
    // Same device and inode, but a modification time one nanosecond later, as after an edit.
    struct stat edited = st;
    edited.st_mtim = {0, 2};
    // Once the file has changed, inode and name must both fit. The next check keeps the inode and
    // changes the name, and finds nothing.
    EXPECT_EQ(record.of_started(edited, "exp5")->id, renamed.id) << "its owner changed it since";
    EXPECT_EQ(record.of_started(edited, "other"), nullptr) << "an inode another file took over";
    struct stat elsewhere = st;
    elsewhere.st_ino = 99;
    // The name alone isn't enough either: another inode is another file, even when it is called
    // exp5.
    EXPECT_EQ(record.of_started(elsewhere, "exp5"), nullptr);
    // newest_of wants the full identity, modification time included, and has no name to fall back
    // on.
    EXPECT_EQ(record.newest_of(edited), nullptr);

    struct row {
        const char* what;
        deployment_view view;
        // Whether a file still under its first name counts as already deployed. After a failed
        // rename it does; with the rename pending it does only if a playbook had been started,
        // since otherwise nothing ran.
        bool counts;
    } rows[] = {
        {"renamed: its description is another file", renamed, false},
        {"its rename failed", failed, true},
        {"the daemon stopped after its playbook started", pending, true},
        {"the daemon stopped before its playbook", pending_no_playbook, false},
    };
    for (const row& r : rows) {
        // A record of its own for each row, because all four views share one file identity and
        // would otherwise answer for each other.
        const queue_record one({r.view}, {});
        EXPECT_EQ(one.of_unrenamed(st) != nullptr, r.counts) << r.what;
        // After an edit the file no longer matches in any row, not even where the rename failed.
        EXPECT_EQ(one.of_unrenamed(edited), nullptr) << r.what << ", changed since";
    }
}

// Due ones in the daemon's listing order: a running experiment holds its
// hosts until its playbook ends, one that goes first holds them for the rest
// of the scan, and one whose id runs waits for it and deploys nothing.
TEST(Queue, HeldAsTheDaemonHoldsThem) {
    const std::string due_at = "2030-01-01T11:00";
    // The order matters, because each due entry is judged after those before it. a wants n1, which
    // experiment 5 has. b takes n2, so c, wanting n4 and n2, waits for 2. d has the id of the
    // running 5 and takes nothing, which leaves n7 to e.
    std::vector<queue_entry> entries = {
        // Its booked end has passed, but its playbook still runs.
        started("exp5.started", deployment(5, {"n1", "n9"}, now - 7200), true),
        started("exp6.started", deployment(6, {"n3"}, now - 600, 1, 1, ended(0)), false),
        entry("a", description(1, due_at, "01:00", "x@N1")),
        entry("b", description(2, due_at, "01:00", "x@n2")),
        entry("c", description(3, due_at, "01:00", "x@n4, y@n2")),
        entry("d", description(5, due_at, "01:00", "x@n7")),
        entry("e", description(7, due_at, "01:00", "x@n7, y@n3")),
        entry("f", description(8, "2030-01-02T11:00", "01:00", "x@n1")),
    };
    mark_held(entries, now);
    // Looked up by name, so the checks don't depend on where an entry stands.
    std::map<std::string, queue_entry> by_entry;
    for (const queue_entry& item : entries) by_entry[item.entry] = item;
    EXPECT_EQ(by_entry["a"].state, queue_state::held);
    // The file says N1 and the hold says n1: the host is shown in its compared spelling.
    EXPECT_EQ(hold_text(*by_entry["a"].held_for), "waits for experiment 5 on host n1");
    EXPECT_EQ(by_entry["b"].state, queue_state::due);
    EXPECT_EQ(by_entry["c"].state, queue_state::held);
    // One busy host is enough to hold the whole entry, though n4 is free.
    EXPECT_EQ(hold_text(*by_entry["c"].held_for), "waits for experiment 2 on host n2");
    EXPECT_EQ(by_entry["d"].state, queue_state::due) << "its id runs: it waits, but nothing holds it";
    EXPECT_EQ(by_entry["e"].state, queue_state::due) << "d deployed nothing, and exp 6 has ended";
    // It also wants n1, but it isn't due yet, and only due entries are held.
    EXPECT_EQ(by_entry["f"].state, queue_state::waiting);
}

TEST(Queue, ClashesOnASharedHostInOverlappingWindowsAndOnAReusedId) {
    // An ended deployment of id 7. It no longer books n2, but a new description with id 7 still
    // clashes with it.
    const deployment_view ran = deployment(7, {"n2"}, now - 7200, 1, 1, ended(0));
    // Began 600 s ago with an hour booked, so it has n1 until 12:50. A description starting there
    // at 12:00 falls inside that.
    const deployment_view runs = deployment(2, {"n1"}, now - 600);
    struct row {
        const char* what;
        queue_entry a, b;
        // An end that equals the other's start is no overlap: 10:00 plus two hours touches 12:00
        // and doesn't clash, while a start at 11:59 does. Begun 4000 s ago, the hour's booking
        // ended 400 s before now, so it no longer clashes.
        bool clash;
    } rows[] = {
        {"overlap on a shared host", entry("a", description(1, "2030-01-02T10:00", "02:00", "x@n1, y@n2")),
         entry("b", description(2, "2030-01-02T11:59", "01:00", "z@n2")), true},
        {"touching windows", entry("a", description(1, "2030-01-02T10:00", "02:00", "x@n1")),
         entry("b", description(2, "2030-01-02T12:00", "01:00", "z@n1")), false},
        {"overlap on other hosts", entry("a", description(1, "2030-01-02T10:00", "02:00", "x@n1")),
         entry("b", description(2, "2030-01-02T10:00", "02:00", "x@n2")), false},
        {"a refused one", entry("a", description(1, "2030-01-02T10:00", "02:00", "x@n1")),
         entry("b", "exp_id: 2\ndate: 2030-01-02T10:00\ntime: 02:00\nnodes: [x@n1]\n"), false},
        {"the same id at other times", entry("a", description(7, "2030-01-02T10:00", "01:00", "x@n1")),
         entry("b", description(7, "2030-02-02T10:00", "01:00", "x@n2")), true},
        {"an id an ended one used", entry("a", description(7, "2030-01-02T10:00", "01:00", "x@n1")),
         started("old.started", ran, false), true},
        {"two ended ones of one id", started("old.started", ran, false), started("b.started", ran, false), false},
        {"the host of a running one, within its booking", entry("a", description(1, "2030-01-01T12:00", "01:00", "x@n1")),
         started("old.started", runs, true), true},
        {"the host of a running one, after its booked end",
         entry("a", description(1, "2030-01-01T12:00", "01:00", "x@n1")),
         started("old.started", deployment(2, {"n1"}, now - 4000), true), false},
        {"the host of one whose keeper has gone", entry("a", description(1, "2030-01-01T12:00", "01:00", "x@n1")),
         started("old.started", runs, false), false},
        // Both are deployed at the next scan, whatever they were dated.
        {"two due ones dated apart in the past", entry("a", description(1, "2029-01-01T10:00", "01:00", "x@n1")),
         entry("b", description(2, "2029-06-01T10:00", "01:00", "x@n1")), true},
        {"a due one on the host of a running one", entry("a", description(1, "2029-01-01T10:00", "01:00", "x@n1")),
         started("old.started", runs, true), true},
    };
    for (row& r : rows) {
        // Copies, so that the marks are set on these two and the rows stay as written.
        std::vector<queue_entry> entries = {r.a, r.b};
        mark_clashes(entries);
        // A clash is noted on both sides, so each entry must name the other one, and exactly once
        // even if there is more than one shared trait.
        EXPECT_EQ(entries[0].clashes.size(), r.clash ? 1u : 0u) << r.what;
        EXPECT_EQ(entries[1].clashes.size(), r.clash ? 1u : 0u) << r.what;
    }
}

TEST(Queue, HostsAreComparedUnderOneSpelling) {
    // Pairs of one host written in two ways: by letter case, by a final dot, by shortened zeros in
    // an IPv6 address, and by the short IPv4 form, where the last part of 10.1 fills the remaining
    // three bytes.
    const std::pair<const char*, const char*> spellings[] = {
        {"node1", "NODE1"}, {"node2", "node2."}, {"2001:db8::1", "2001:db8:0:0::1"}, {"10.0.0.1", "10.1"}};
    for (const auto& [one, other] : spellings) {
        // The ids differ and the windows overlap from 11:00 to 12:00, so only the host can decide.
        // The first entry starts earlier and so is still at index 0 after mark_clashes has sorted
        // them.
        std::vector<queue_entry> entries = {
            entry("a", description(1, "2030-01-02T10:00", "02:00", std::string("x@") + one)),
            entry("b", description(2, "2030-01-02T11:00", "01:00", std::string("y@") + other))};
        mark_clashes(entries);
        // Fatal, because the next line reads the first note.
        ASSERT_EQ(entries[0].clashes.size(), 1u) << one << " " << other;
        // The note gives the host in its normal form, whichever way the files wrote it.
        EXPECT_EQ(entries[0].clash_notes[0], "both on " + normalise_host(one) + " at the same time");
        EXPECT_EQ(entries[1].clashes, std::vector<std::string>{"a"});
    }
}

// What expcheck compares a description with: the entries of the queue it
// clashes with, by index, a running experiment of the record among them.
TEST(Queue, ClashesOfOneFileWithTheQueue) {
    // Set against a file with id 9 on n1 from 10:00 to 11:00: "early" ends at 10:00 and only
    // touches it, "broken" has the id and the host but is refused, "same-id" clashes though a year
    // later, and "on-n1" starts at 10:30 on the same host.
    const std::vector<queue_entry> queue = {
        entry("early", description(1, "2030-01-02T08:00", "02:00", "x@n1")),
        entry("broken", "exp_id: 9\nnodes: [x@N1]\n"),
        entry("same-id", description(9, "2031-01-02T10:00", "01:00", "x@n7")),
        entry("on-n1", description(2, "2030-01-02T10:30", "01:00", "x@N1.")),
        entry_of_deployment(deployment(3, {"n5"}, now - 60), {run_kind::running, "running"}),
    };
    const queue_entry file = entry("mine", description(9, "2030-01-02T10:00", "01:00", "y@n1"));
    // Each result pairs an index into the queue with the reason. The queue is const here and keeps
    // its order, so the index can be used to find the entry.
    const auto found = clashes_with(file, queue);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (std::pair<std::size_t, std::string>{2, "the same id 9 (inventory and node folders collide)"}));
    EXPECT_EQ(found[1], (std::pair<std::size_t, std::string>{3, "both on n1 at the same time"}));
    EXPECT_TRUE(clashes_with(entry("bad", "nodes: [x@n1]\n"), queue).empty()) << "a refused one books nothing";
    // Experiment 3 was deployed a minute before now and has n5 for about an hour, so half an hour
    // from 12:00 falls inside its booking.
    const auto on_n5 = clashes_with(entry("now", description(4, "2030-01-01T12:00", "00:30", "x@n5")), queue);
    ASSERT_EQ(on_n5.size(), 1u) << "the running one whose file has gone books its host";
    EXPECT_EQ(on_n5[0].first, 4u);
}

// mark_clashes also puts the entries in order. They are given here in the reverse of the expected
// one; the refused entry has no start time and goes to the end.
TEST(Queue, SortedByStartTimeWithoutOneLast) {
    std::vector<queue_entry> entries = {entry("c", "name: x\n"),
                                        entry("b", description(1, "2030-03-01T10:00", "01:00", "x@n1")),
                                        entry("a", description(2, "2030-02-01T10:00", "01:00", "x@n2"))};
    mark_clashes(entries);
    EXPECT_EQ(entries[0].entry, "a");
    EXPECT_EQ(entries[1].entry, "b");
    EXPECT_EQ(entries[2].entry, "c");
}

TEST(Listing, MineTheirsAndWhatIsOlderThanADay) {
    // Sets the owner by hand, as these entries are made from text and have no file on disk. The
    // item is taken by value, so the one passed in isn't changed.
    const auto owned = [](queue_entry item, uid_t owner) {
        item.owner = owner;
        return item;
    };
    const queue_entry waiting = owned(entry("w", description(1, "2031-01-01T10:00", "01:00", "x@n1")), 1001);
    const queue_entry recent = owned(started("r.started", deployment(2, {"n2"}, now - 3600, 1, 1, ended(0)), false), 1001);
    // 90000 s are 25 hours, just past the day after which an ended entry is dropped from the plain
    // listing.
    const queue_entry old = owned(started("o.started", deployment(3, {"n3"}, now - 90000, 1, 1, ended(0)), false), 1001);
    // As old as the one before, but its keeper lives: what is still running is listed whatever its
    // age.
    const queue_entry old_running = owned(started("l.started", deployment(4, {"n4"}, now - 90000), true), 1002);
    // A started file that no deployment of the record was applied to. Its standing and time are
    // filled in by hand, and the day's limit must work from them just the same.
    queue_entry old_unrecorded = owned(entry("u.started", description(5, "2020-01-01T10:00", "01:00", "x@n5")), 1002);
    old_unrecorded.run = {run_kind::ended, "ended 0"};
    old_unrecorded.since = now - 90000;
    const queue_entry withdrawn_old = entry_of_withdrawal({"x", {}, 6, "x", 1001, 1001, now - 90000, "withdrawn/x"});
    const queue_entry withdrawn_new = entry_of_withdrawal({"y", {}, 7, "y", 1001, 0, now - 60, "withdrawn/y"});
    struct row {
        const char* what;
        // A reference to one of the entries above, so several rows can try the same entry with
        // different filters.
        const queue_entry& item;
        // First the owner to show, with none meaning everybody, then whether old entries are
        // wanted. The two are independent: --all lifts the limit of a day but doesn't bring in
        // another user's entries.
        entry_filter filter;
        bool listed;
    } rows[] = {
        {"waiting, anyone's", waiting, {}, true},
        {"waiting, mine", waiting, {1001, false}, true},
        {"waiting, another's", waiting, {1002, false}, false},
        {"started an hour ago", recent, {}, true},
        {"started over a day ago and ended", old, {}, false},
        {"started over a day ago and ended, with --all", old, {std::nullopt, true}, true},
        {"another's, with --all", old, {1002, true}, false},
        {"started over a day ago and still running", old_running, {}, true},
        {"started over a day ago by its file's change time", old_unrecorded, {}, false},
        {"withdrawn over a day ago", withdrawn_old, {}, false},
        {"withdrawn over a day ago, with --all", withdrawn_old, {std::nullopt, true}, true},
        {"withdrawn a minute ago", withdrawn_new, {}, true},
    };
    for (const row& r : rows) EXPECT_EQ(is_listed(r.item, r.filter, now), r.listed) << r.what;
}

}  // namespace

// Nodes out of service: who may drain and resume them, what each request
// answers and records, the due experiments a drain holds until the node is
// resumed, and the drains the daemon makes after failed pushes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "bed/bed_view.hpp"
#include "bed/drain.hpp"
#include "bed/nodes.hpp"
#include "bed/timeline.hpp"
#include "daemon/control.hpp"
#include "daemon/node_service.hpp"
#include "daemon/scan.hpp"
#include "expnode/command.hpp"
#include "fixture.hpp"
#include "record/path.hpp"
#include "record/reader.hpp"

using namespace expdeployd;
using testing_support::fake_bed;

namespace {

namespace fs = std::filesystem;

// Any uid but root's would do. The expected texts below spell it out as "uid 1201", so they change
// with it.
constexpr uid_t ana = 1201;

// A description whose start lies far in the past, so a scan finds it due at once. The nodes text
// is pasted between the brackets as it is, for instance "x@node1, y@node2".
std::string due(int id, const std::string& nodes) {
    return "exp_id: " + std::to_string(id) + "\nname: e" + std::to_string(id) +
           "\ndate: 2000-01-01T00:00\ntime: 01:00\narch: x86\ndir: d\nnodes: [" + nodes + "]\n";
}

// Drained at time 0, which the answers show as 1970-01-01 00:00 UTC.
node_drain drain_on(const std::string& host, const std::string& reason) { return {host, reason, ana, 0}; }

// The second argument says whether the user belongs to the operators' group. Root passes without
// it, and anyone else needs it.
TEST(MayOperate, RootAndTheOperatorsGroupOnly) {
    EXPECT_TRUE(may_operate(0, false));
    EXPECT_TRUE(may_operate(ana, true));
    EXPECT_FALSE(may_operate(ana, false));
}

// The request lines that the socket takes for the nodes, and those it does not.
TEST(ParseRequest, DrainNeedsHostsAndAReasonResumeHostsAlone) {
    // The first tab of a drain line ends the hosts and starts the reason; a later tab stays in the
    // reason, as in "fan broken\tand more". A cancel line has no reason, so its tab remains part
    // of the target. A resume line with a tab is refused rather than having its reason ignored.
    const struct {
        std::string line;
        std::optional<control_request> request;
    } cases[] = {
        {"drain node3\tfan broken", control_request{"drain", "node3", "fan broken"}},
        {"drain node3 node4\tfan broken\tand more", control_request{"drain", "node3 node4", "fan broken\tand more"}},
        {"resume node3 node4", control_request{"resume", "node3 node4", ""}},
        {"cancel exp\t41", control_request{"cancel", "exp\t41", ""}},
        {"drain node3", std::nullopt},      // no reason
        {"drain node3\t", std::nullopt},    // an empty one
        {"drain \tfan", std::nullopt},      // no host
        {"resume node3\tfan", std::nullopt},
        {"resume", std::nullopt},
        {"undrain node3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_request(c.line), c.request) << c.line;
}

// Each host of a request gets its line; spellings of one host are one node.
TEST(ChangeNodes, EachHostItsLineAndOneRefusalForWhoMayNot) {
    const std::vector<node_drain> drains = {drain_on("node3", "fan broken")};
    // Answers repeat the spelling of the request, while the drains hold the plain form: "Node1."
    // is stored as node1. Hosts are taken one after the other, each seeing what the one before
    // changed. So the second spelling in "Node1. node1" is drained already, and the second in
    // "node3. node3" is no longer drained. The last column is the whole list after the request,
    // and it is unchanged for a refused one.
    const struct {
        control_request request;
        bool may;
        std::string answer;
        std::vector<std::string> drained, resumed, after;
    } cases[] = {
        {{"drain", "node1 node2", "cable"}, false,
         "refused drain: ben is neither root nor a member of the group ops; nothing was changed\n", {}, {}, {"node3"}},
        {{"resume", "node3", ""}, false,
         "refused resume: ben is neither root nor a member of the group ops; nothing was changed\n", {}, {}, {"node3"}},
        {{"drain", "Node1. node1", "cable"}, true,
         "drained Node1.: cable\ndrained node1 already, since 1970-01-01 00:01 UTC by uid 1202: cable\n", {"node1"}, {},
         {"node1", "node3"}},
        {{"drain", "NODE3", "cable"}, true,
         "drained NODE3 already, since 1970-01-01 00:00 UTC by uid 1201: fan broken\n", {}, {}, {"node3"}},
        {{"resume", "node3. node3", ""}, true,
         "resumed node3. (drained since 1970-01-01 00:00 UTC by uid 1201: fan broken)\n"
         "not found node3: it is not drained\n",
         {}, {"node3"}, {}},
        {{"drain", "-rf", "x"}, true, "refused -rf: begins with '-', as no host name does\n", {}, {}, {"node3"}},
    };
    // The expected answers show clock times in UTC, so the zone is fixed before the first one is
    // made; tzset has the C library take the new value up.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const auto& c : cases) {
        // The request is made at second 100 by uid 1202. Shown to the minute, that is the "00:01
        // UTC by uid 1202" in the answer for the repeated node1.
        const node_change made = change_nodes(drains, c.request, 1202, "ben", c.may, "ops", 100);
        EXPECT_EQ(made.answer, c.answer) << c.request.target;
        std::vector<std::string> drained, after;
        // made.drained holds just the nodes this request newly drained, so a host that was drained
        // already must not show up here with the new uid, time or reason.
        for (const node_drain& d : made.drained) {
            drained.push_back(d.host);
            EXPECT_EQ(d.by, std::optional<uid_t>(1202));
            EXPECT_EQ(d.since, 100);
            EXPECT_EQ(d.reason, c.request.reason);
        }
        // made.drains is the full list that follows the request, with node3 still in it where it
        // was not resumed.
        for (const node_drain& d : made.drains) after.push_back(d.host);
        EXPECT_EQ(drained, c.drained) << c.request.target;
        EXPECT_EQ(made.resumed, c.resumed) << c.request.target;
        EXPECT_EQ(after, c.after) << c.request.target;
    }
}

TEST(DrainedHold, TheFirstDrainedHostInAnySpelling) {
    const std::vector<node_drain> drains = {drain_on("node2", "cable"), drain_on("2001:db8::1", "flashing")};
    // The order of the experiment's hosts decides, not that of the drains: the third row books
    // both drained nodes and is held for the address, though node2 comes first in the drains. The
    // text keeps the booked spelling, such as "NODE2.". An experiment without hosts is never held.
    const struct {
        std::vector<std::string> hosts;
        std::optional<std::string> text;
    } cases[] = {
        {{"node1"}, std::nullopt},
        {{"node1", "NODE2."}, "books NODE2., which is drained: cable"},
        {{"2001:db8:0:0::1", "node2"}, "books 2001:db8:0:0::1, which is drained: flashing"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<hold> held = drained_hold(c.hosts, drains);
        EXPECT_EQ(held ? std::optional<std::string>(hold_text(*held)) : std::nullopt, c.text);
    }
}

// A push without a result is one still under way. Its status is then left unset, whatever the
// caller passed.
host_push push_of(std::optional<push_result> result, const std::string& status) {
    host_push push;
    push.push.host = "node1";
    push.push.result = result;
    if (result) push.push.status = status;
    return push;
}

TEST(DrainAfter, TheLastNPushesAllFailed) {
    const host_push ok = push_of(push_result::ok, "ended 0");
    const host_push failed = push_of(push_result::failed, "ended 255");
    const host_push timed_out = push_of(push_result::timeout, "stopped at its time limit of 3 s");
    const host_push under_way = push_of(std::nullopt, "");
    // Counting starts at the newest push. In the row that ends with ok, the three failures before
    // it are enough, so the older success does not matter; in {failed, ok, failed} the success
    // breaks the row. A timeout counts as a failure, a push under way does not make up a missing
    // third one, and the reason quotes the newest status. A threshold of 0 turns draining off.
    const struct {
        std::vector<host_push> newest_first;
        int after;
        std::optional<std::string> reason;
    } cases[] = {
        {{failed, failed, failed}, 0, std::nullopt},  // off
        {{failed, failed, failed}, 3, "3 failed pushes in a row, the last: ended 255"},
        {{timed_out, failed, failed, ok}, 3, "3 failed pushes in a row, the last: stopped at its time limit of 3 s"},
        {{failed, ok, failed}, 3, std::nullopt},
        {{failed, failed}, 3, std::nullopt},  // not enough yet
        {{under_way, failed, failed}, 3, std::nullopt},
        {{failed}, 1, "1 failed pushes in a row, the last: ended 255"},
    };
    for (const auto& c : cases) EXPECT_EQ(drain_after_reason(c.newest_first, c.after), c.reason);
}

TEST(ExpnodeCommand, WordsRequestAndExitStatus) {
    // A request is the verb, the hosts joined by blanks, then for a drain a tab and the reason,
    // closed by a line break. Those separators are why a host with a blank or tab in it is
    // refused, and why a reason may not hold a line break. A reason of blanks alone counts as
    // none.
    const struct {
        std::vector<std::string> words;
        std::optional<std::string> reason;
        std::string request;  // empty: a usage error, or list
        std::string error;
    } cases[] = {
        {{"drain", "node1", "node2"}, "fan broken", "drain node1 node2\tfan broken\n", ""},
        {{"resume", "node1"}, std::nullopt, "resume node1\n", ""},
        {{"list"}, std::nullopt, "", ""},
        {{"drain", "node1"}, std::nullopt, "", "drain needs a --reason, for those whose experiments it holds"},
        {{"drain", "node1"}, "  ", "", "drain needs a --reason, for those whose experiments it holds"},
        {{"drain", "node1"}, "two\nlines", "", "the --reason is one line of text, without control bytes"},
        {{"drain"}, "x", "", "drain: no node named"},
        {{"drain", "a b"}, "x", "", "'a b' is no node name"},
        {{"drain", "a\tb"}, "x", "", "'a\\x09b' is no node name"},
        {{"resume", "node1"}, "x", "", "resume takes no --reason"},
        {{"list", "node1"}, std::nullopt, "", "list takes no node and no --reason"},
        {{"undrain"}, std::nullopt, "", "'undrain' is neither drain, resume nor list"},
        {{}, std::nullopt, "", "say drain, resume or list"},
    };
    for (const auto& c : cases) {
        // Fresh for each row, so a message left by one row cannot satisfy the next.
        std::string error;
        const std::optional<expnode::command> asked = expnode::read_command(c.words, c.reason, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(asked.has_value(), c.error.empty());
        // The list row has no expected request line, so it is checked for its error and its
        // presence alone.
        if (asked && asked->what != expnode::verb::list) {
            EXPECT_EQ(expnode::request_line(*asked), c.request);
        }
    }
    // One line that tells of a refusal or of a host not found makes the whole answer a failure.
    // "drained already" counts as success, since the node is in the state asked for. An empty
    // answer is a failure too.
    EXPECT_EQ(expnode::exit_status("drained node1: x\nresumed node2 (drained ...)\ndrained node3 already, ...\n"), 0);
    EXPECT_EQ(expnode::exit_status("drained node1: x\nnot found node2: it is not drained\n"), 1);
    EXPECT_EQ(expnode::exit_status("refused drain: ben is neither root nor ...\n"), 1);
    EXPECT_EQ(expnode::exit_status(""), 1);
    EXPECT_EQ(expnode::list_text({}), "no node is drained\n");
}

using testing_support::scan;
using testing_support::scan_output;

// Makes the request and returns its answer, dropping what the daemon writes to standard error
// meanwhile. Googletest allows one capture of standard error at a time, so this must not be called
// while another is open.
std::string quietly(daemon_state& state, const deploy_settings& settings, const control_request& request, uid_t uid) {
    testing::internal::CaptureStderr();
    std::string answer = node_request_for(state, settings, request, uid);
    testing::internal::GetCapturedStderr();
    return answer;
}

// A drained node holds a due experiment, reported once, until it is
// resumed; one already running goes on; a later daemon knows the drain
// from the record, and the record names who drained and resumed it.
TEST(NodeService, ADrainedNodeHoldsADueExperimentUntilItIsResumed) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    // Long enough to be running still when the node is drained just after its start.
    setenv("FAKE_PLAYBOOK_SLEEP", "5", 1);
    bed.drop("a", due(71, "x@node2"));
    {
        // This first daemon lives only in the inner block. Once it is gone, the second one can
        // learn of the drain from the record alone.
        daemon_state state(settings);
        EXPECT_EQ(scan(state, settings).out, "Starting deployment of \"[71] e71\" ...\n");
        EXPECT_EQ(quietly(state, settings, {"drain", "node2", "cable cut"}, 0), "drained node2: cable cut\n");
        EXPECT_EQ(state.running.all().size(), 1u) << "one already running goes on";
        // Experiment 71 has started with its own copy of the environment by now; this keeps the
        // sleep from the playbooks started later.
        unsetenv("FAKE_PLAYBOOK_SLEEP");
        // Waits for 71 to finish before the state that tracks it is destroyed.
        testing_support::await_background(state);
    }
    daemon_state state(settings);
    // Experiment 72 books a free node along with the drained one, under another spelling, and is
    // held as a whole. Experiment 73 shows that a hold does not keep back the others in the same
    // scan.
    bed.drop("b", due(72, "x@node1, y@NODE2."));
    bed.drop("c", due(73, "x@node3"));
    const scan_output held = scan(state, settings);
    EXPECT_EQ(held.out, "Starting deployment of \"[73] e73\" ...\n");
    EXPECT_EQ(held.err, "expdeployd: experiment 72 (e72): held: it books NODE2., which is drained: cable cut; it is "
                        "deployed at the first scan after the node is resumed\n");
    // Two further scans run here, one giving its output and the other its errors. Both must be
    // empty.
    EXPECT_EQ(scan(state, settings).out + scan(state, settings).err, "") << "reported once";
    // The held description stays in its place, which is what lets a later scan deploy it.
    EXPECT_TRUE(fs::exists(bed.root() / "toflash/b"));

    // The rest of the line tells when the node was drained, which depends on the clock, so just
    // the first 14 characters are compared.
    EXPECT_EQ(quietly(state, settings, {"resume", "node2", ""}, 0).substr(0, 14), "resumed node2 ");
    EXPECT_EQ(scan(state, settings).out, "Starting deployment of \"[72] e72\" ...\n");
    testing_support::await_background(state);

    record_reader reader(record_path(settings.state_dir));
    const auto drains = reader.drained_nodes();
    // An empty list is the expected result, so a reading that gave no list at all has to be told
    // apart first.
    ASSERT_TRUE(drains);
    EXPECT_TRUE(drains->empty());
}

// Without --drain-after failed pushes drain nothing; with it, the third
// failed push in a row drains the node, and the next experiment on it is held.
TEST(NodeService, DrainAfterDrainsANodeWhoseLastPushesFailed) {
    fake_bed bed;
    deploy_settings settings = bed.settings();
    setenv("FAKE_SSH_FAIL_HOST", "node9", 1);
    daemon_state state(settings);
    // Each round is awaited so that its pushes are over before the next description is dropped.
    // Both nodes are pushed to, but just node9 is set to fail.
    for (int id = 81; id <= 83; ++id) {
        bed.drop("e" + std::to_string(id), due(id, "x@node9, y@node1"));
        scan(state, settings);
        testing_support::await_background(state);
    }
    EXPECT_TRUE(state.drains.empty()) << "off by default";

    // Switched on after three experiments have already been pushed to node9; the very next scan
    // must report the drain.
    settings.drain_after = 3;
    bed.drop("e84", due(84, "x@node9"));
    const scan_output drained = scan(state, settings);
    testing_support::await_background(state);
    EXPECT_NE(drained.err.find("expdeployd: node node9 drained: 3 failed pushes in a row, the last: ended 255; no "
                               "experiment is deployed onto it until an operator resumes it (expnode resume node9)\n"),
              std::string::npos)
        << drained.err;
    // Checked with ASSERT because the element is used just below.
    ASSERT_EQ(state.drains.size(), 1u);
    // A drain without a uid is one the daemon made itself. Once read back from the record it is
    // shown as "the daemon" at the end of this test.
    EXPECT_EQ(state.drains[0].by, std::nullopt);
    EXPECT_TRUE(state.drains[0].reason.starts_with("3 failed pushes in a row"));

    bed.drop("e85", due(85, "x@node9"));
    const scan_output held = scan(state, settings);
    EXPECT_EQ(held.out, "");
    EXPECT_NE(held.err.find("held: it books node9, which is drained: 3 failed pushes in a row"), std::string::npos)
        << held.err;
    // The environment belongs to the whole process, so a variable left set would make pushes fail
    // in later tests.
    unsetenv("FAKE_SSH_FAIL_HOST");
    record_reader reader(record_path(settings.state_dir));
    const auto drains = reader.drained_nodes();
    ASSERT_TRUE(drains && drains->size() == 1u);
    EXPECT_EQ(drained_by_text(drains->front()), "the daemon");
}

}  // namespace

namespace {

// The views mark a drained host, in any spelling, and leave the others as they were.
TEST(DrainedViews, TheTimelineThePageAndTheNodesMarkADrainedHost) {
    setenv("TZ", "UTC", 1);
    tzset();
    // This moment is 2027-01-15 08:00 UTC, so the drain made 60 seconds earlier is shown as 07:59.
    const std::time_t now = 1800000000;
    bed_booking booked;
    booked.entry = "e1";
    booked.exp_id = 1;
    // Booked as "Node2" but drained as "node2" below, so the views must match hosts by more than
    // their bytes.
    booked.hosts = {"Node2", "node1"};
    booked.start = now;
    booked.booked_end = now + 3600;
    const std::vector<bed_booking> bookings = {booked};
    // The angle brackets in the reason show that the page escapes it and the plain text does not.
    const std::vector<node_drain> drains = {{"node2", "cable <cut>", ana, now - 60}};
    const time_window window{now - 3600, now + 7200};

    const std::string plain = timeline_text(bookings, window, now, 80);
    const std::string marked = timeline_text(bookings, window, now, 80, drains);
    EXPECT_EQ(plain.find('!'), std::string::npos) << plain;
    // The leading line break ties each match to the start of a row: the mark stands directly
    // before Node2, and node1 has none.
    EXPECT_NE(marked.find("\n!Node2 "), std::string::npos) << marked;
    EXPECT_NE(marked.find("\nnode1 "), std::string::npos) << marked;
    EXPECT_NE(marked.find("! drained"), std::string::npos) << marked;

    const std::string page = bed_page(bookings, window, now, drains);
    // The row keeps the booked spelling in data-host, while the title uses the drain's own. Colons
    // come out as &#58; and the brackets as entities.
    EXPECT_NE(page.find("<g class=\"host-row drained\" data-host=\"Node2\"><title>node2&#58; drained since 2027-01-15 "
                        "07&#58;59 UTC by uid 1201&#58; cable &lt;cut&gt;</title>"),
              std::string::npos);
    EXPECT_NE(page.find("<g class=\"host-row\" data-host=\"node1\">"), std::string::npos);
    EXPECT_EQ(bed_page(bookings, window, now).find("host-row drained"), std::string::npos);

    std::vector<node_health> nodes = node_states(bookings, {});
    // Changes the states in place. Without it both nodes would read "ok", as no pushes were passed
    // in.
    mark_drained_nodes(nodes, drains);
    ASSERT_EQ(nodes.size(), 2u);
    // node1 comes first although Node2 was booked first and 'N' sorts before 'n' by byte value, so
    // the expected text also fixes this order of the rows.
    EXPECT_EQ(nodes_text(nodes),
              "node1  ok       now: free; next: 1 at 2027-01-15 08:00 UTC; last push: none; failed in a row: 0\n"
              "Node2  drained  now: free; next: 1 at 2027-01-15 08:00 UTC; last push: none; failed in a row: 0; "
              "drained since 2027-01-15 07:59 UTC by uid 1201: cable <cut>\n");
}

}  // namespace

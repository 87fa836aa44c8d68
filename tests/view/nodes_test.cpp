/*
 * Checks how node_states turns bookings, push records and an optional node list into one entry per
 * host, and how those entries read as text, JSON and warnings. Bookings come from booked, with
 * times as offsets from day_start, and push histories from pushes_to, newest first. The last test
 * starts a step earlier and lets node_results_of merge pushes and playbooks into such a history.
 * Expected results are found by index, so the tests rest on the order of the hosts as well as on
 * their content. The printed times are in UTC, which a global test environment sets before the
 * tests run.
 */
#include "bed/nodes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bookings.hpp"

namespace {

using expdeployd::bed_state;
using expdeployd::host_pushes;
using expdeployd::node_push;
using expdeployd::node_state;
using expdeployd::node_states;
using expdeployd::push_result;
using namespace view_testing;

// Pushes to a host, newest first, one every hour back from 10:00.
host_pushes pushes_to(const std::string& host, const std::vector<push_result>& results) {
    // The host is taken as spelled. With no results it still gives a record with an empty history,
    // which is how tests name a host that was never pushed to.
    host_pushes recent{host, {}};
    std::time_t when = day_start + 10 * hour;
    for (push_result result : results) {
        // The status text is what the text, JSON and warning tests later expect word for word, so
        // a change here breaks them too.
        const std::string status = result == push_result::ok       ? "ended 0"
                                   : result == push_result::failed ? "ended 255"
                                                                   : "stopped at its time limit of 60 s";
        // The 40 is the exp_id that the JSON test reads back from last_push.
        recent.pushes.push_back({when, status, result, 40});
        when -= hour;
    }
    return recent;
}

// The count runs from the newest push to the first success, and a time-out counts as a failure.
// Three in a row make a node suspect, so the cases stand on both sides of that: two failures are
// still ok, three and four are suspect.
TEST(Nodes, CountsTheFailuresInARowFromTheNewest) {
    const push_result ok = push_result::ok, failed = push_result::failed, timeout = push_result::timeout;
    struct node_case {
        const char* what;
        std::vector<push_result> newest_first;
        int in_a_row;
        node_state state;
    };
    const node_case cases[] = {
        {"no push at all", {}, 0, node_state::ok},
        {"the last push went well", {ok, failed, failed}, 0, node_state::ok},
        {"two failures", {failed, timeout, ok}, 2, node_state::ok},
        {"three failures, a time-out among them", {failed, timeout, failed, ok}, 3, node_state::suspect},
        {"four failures", {failed, failed, failed, failed}, 4, node_state::suspect},
        {"a success after three failures", {ok, failed, failed, failed}, 0, node_state::ok},
        {"a failure after a success after failures", {failed, ok, failed, failed}, 1, node_state::ok},
    };
    for (const node_case& item : cases) {
        SCOPED_TRACE(item.what);
        // The host has no booking here, so its push record alone must give it an entry, even when
        // that record is empty.
        const auto nodes = node_states({}, {pushes_to("node3", item.newest_first)});
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].failed_in_a_row, item.in_a_row);
        EXPECT_EQ(nodes[0].state, item.state);
        EXPECT_EQ(nodes[0].last_push.has_value(), !item.newest_first.empty());
        // The failures kept are just those of the current run. For failed, ok, failed, failed that
        // is one, not three.
        EXPECT_EQ(nodes[0].failures.size(), static_cast<std::size_t>(item.in_a_row));
    }
}

TEST(Nodes, TellWhatRunsNowAndWhatIsBookedNext) {
    // What runs and what comes next follow from each booking's state. The bookings are out of
    // order on purpose: for node1, 12 at 03:00 must win over 11 at 05:00, though 11 is given first
    // and 12 is held. For node2, 14 would start earlier than 11 but is withdrawn, and 13 has
    // ended.
    const auto nodes = node_states(
        {booked(10, {"node1"}, -2 * hour, 1 * hour, bed_state::running),
         booked(11, {"node1", "node2"}, 5 * hour, 6 * hour, bed_state::waiting),
         booked(12, {"node1"}, 3 * hour, 4 * hour, bed_state::held),
         booked(13, {"node2"}, -5 * hour, -4 * hour, bed_state::ended_ok),
         booked(14, {"node2"}, 1 * hour, 2 * hour, bed_state::withdrawn)},
        {pushes_to("node4", {push_result::ok})});
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].host, "node1");
    // Both are dereferenced below, so the test must stop here if either is empty.
    ASSERT_TRUE(nodes[0].running && nodes[0].next);
    EXPECT_EQ(nodes[0].running->id, "10");
    EXPECT_EQ(nodes[0].running->booked_end, day_start + 1 * hour);
    EXPECT_EQ(nodes[0].next->id, "12");
    EXPECT_EQ(nodes[1].host, "node2");
    EXPECT_FALSE(nodes[1].running);
    ASSERT_TRUE(nodes[1].next);
    EXPECT_EQ(nodes[1].next->id, "11");
    EXPECT_EQ(nodes[2].host, "node4");
    // A host known only from its pushes is listed with nothing running and nothing next.
    EXPECT_FALSE(nodes[2].running || nodes[2].next);
}

// Hosts are compared without regard to case or a final dot, so "Node2." and "node2" share one
// entry, here under the booking's spelling. Numbers in names sort by value, which puts node4
// before node10.
TEST(Nodes, ListEveryHostOnceInNaturalOrder) {
    const auto nodes = node_states({booked(10, {"node10", "node2"}, 1 * hour, 2 * hour)},
                                   {pushes_to("Node2.", {push_result::ok}), pushes_to("node3", {push_result::ok}),
                                    pushes_to("node1", {}), pushes_to("node11", {}), pushes_to("node4", {})});
    std::vector<std::string> hosts;
    for (const auto& node : nodes) hosts.push_back(node.host);
    EXPECT_EQ(hosts, (std::vector<std::string>{"node1", "node2", "node3", "node4", "node10", "node11"}));
    // The push was recorded under "Node2.", so finding it at node2 shows that the two were joined
    // and not merely that one was dropped.
    EXPECT_TRUE(nodes[1].last_push);
}

TEST(Nodes, LeaveOutPushesStillRunning) {
    expdeployd::host_push running, ended;
    running.exp_id = 41;
    // The three empty values are the end, the status and the result, which a push gets when it is
    // over. This one started later than the other, so it would come first if it were not left out.
    running.push = {"node1", day_start + 2 * hour, std::nullopt, std::nullopt, std::nullopt};
    ended.exp_id = 40;
    ended.push = {"node1", day_start + hour, day_start + hour + 5, std::string("ended 255"), push_result::failed};
    const std::vector<node_push> pushes = expdeployd::node_pushes_of({running, ended});
    ASSERT_EQ(pushes.size(), 1u);
    // The time of a push is its end, five seconds after its start here, not its start.
    EXPECT_EQ(pushes[0].when, day_start + hour + 5);
    EXPECT_EQ(pushes[0].status, "ended 255");
    EXPECT_EQ(pushes[0].exp_id, 40);
}

TEST(Nodes, PrintOneLinePerNode) {
    // The newest push to each host is at 10:00, yet 10 still shows as running until 01:00, because
    // the text goes by the state and prints the booked end.
    const auto nodes = node_states({booked(10, {"node1"}, -2 * hour, 1 * hour, bed_state::running),
                                    booked(11, {"node1"}, 5 * hour, 6 * hour)},
                                   {pushes_to("node1", {push_result::ok}),
                                    pushes_to("n3\x1b", {push_result::failed, push_result::failed, push_result::timeout})});
    // The host column is as wide as the longest name after escaping: n3 and the escaped byte take
    // six columns, so node1 gets one blank more before the two that part the columns. The state
    // column is padded in the same way. The raw control byte must not reach a terminal.
    EXPECT_EQ(expdeployd::nodes_text(nodes),
              "n3\\x1B  suspect  now: free; next: none; last push: 2024-03-01 10:00 UTC, ended 255; "
              "failed in a row: 3\n"
              "node1   ok       now: 10 until 2024-03-01 01:00 UTC; next: 11 at 2024-03-01 05:00 UTC; "
              "last push: 2024-03-01 10:00 UTC, ended 0; failed in a row: 0\n");
}

TEST(Nodes, GiveTheSameAsJSON) {
    const auto nodes = node_states({booked(11, {"node3"}, 5 * hour, 6 * hour)},
                                   {pushes_to("node3", {push_result::timeout, push_result::ok})});
    // The text is parsed again instead of compared as a string, so the order of keys and the
    // spacing are free to change.
    const nlohmann::json parsed = nlohmann::json::parse(expdeployd::nodes_json(nodes));
    ASSERT_EQ(parsed.size(), 1u);
    const nlohmann::json& node = parsed[0];
    EXPECT_EQ(node["host"], "node3");
    EXPECT_EQ(node["state"], "ok");
    // The key must be there with a null value: on a const object, operator[] may be used only with
    // a key that exists.
    EXPECT_TRUE(node["running"].is_null());
    EXPECT_EQ(node["next"]["id"], "11");
    // JSON gives times in ISO form with an offset, unlike the text output, and a booking's id as a
    // string while a push's exp_id is a number.
    EXPECT_EQ(node["next"]["start"], "2024-03-01T05:00:00+00:00");
    EXPECT_EQ(node["last_push"]["result"], "timeout");
    EXPECT_EQ(node["last_push"]["status"], "stopped at its time limit of 60 s");
    EXPECT_EQ(node["last_push"]["exp_id"], 40);
    EXPECT_EQ(node["failed_in_a_row"], 1);
    EXPECT_EQ(node["failures"].size(), 1u);
}

// With the site's node list, every node it names is listed, booked or not,
// under the list's spelling with its attributes, and a host it does not name
// is unknown, whatever its pushes; each node tells its last playbook.
TEST(Nodes, ListEveryNodeOfTheListAndCallTheOthersUnknown) {
    // Each line is a name followed by key=value attributes, so node10 has none. Node2 is spelled
    // unlike its booking to show which spelling wins.
    const expdeployd::site_nodes list = expdeployd::parse_node_list("Node2 site=lab\nnode10\nnode1 kind=pi4\n");
    std::vector<expdeployd::bed_booking> bookings{booked(12, {"node1", "node9"}, -5 * hour, -4 * hour, bed_state::ended_ok),
                                                  booked(13, {"node1"}, -3 * hour, -2 * hour, bed_state::ended_failed),
                                                  booked(14, {"node2"}, 5 * hour, 6 * hour)};
    const auto nodes = node_states(bookings,
                                   {pushes_to("node9", {push_result::failed, push_result::failed, push_result::failed})},
                                   &list);
    struct expected_node {
        const char* host;
        node_state state;
        std::size_t attributes;
    };
    // In natural order, without regard to case. node9 is booked and has three failures, which
    // would make it suspect, but not being in the list comes first. node10 has neither booking nor
    // push and is there through the list alone.
    const expected_node expected[] = {
        {"node1", node_state::ok, 1},
        {"Node2", node_state::ok, 1},
        {"node9", node_state::unknown, 0},
        {"node10", node_state::ok, 0},
    };
    ASSERT_EQ(nodes.size(), std::size(expected));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(expected[i].host);
        EXPECT_EQ(nodes[i].host, expected[i].host);
        EXPECT_EQ(nodes[i].state, expected[i].state);
        EXPECT_EQ(nodes[i].listed, expected[i].state != node_state::unknown);
        EXPECT_EQ(nodes[i].attributes.size(), expected[i].attributes);
    }
    EXPECT_EQ(nodes[1].next->id, "14") << "the list's spelling, the booking's node";
    // Being unknown hides only the suspect state; the failures are still counted and printed.
    EXPECT_EQ(nodes[2].failed_in_a_row, 3);

    const std::string text = expdeployd::nodes_text(nodes);
    // The line break in front makes sure that the match starts a line, so the padding of the host
    // column is checked too.
    EXPECT_NE(text.find("\nnode9   unknown  now: free; next: none; last push: 2024-03-01 10:00 UTC, ended 255; "
                        "failed in a row: 3\n"),
              std::string::npos)
        << text;
    const nlohmann::json parsed = nlohmann::json::parse(expdeployd::nodes_json(nodes));
    EXPECT_EQ(parsed[0]["attributes"]["kind"], "pi4");
    EXPECT_EQ(parsed[0]["listed"], true);
    EXPECT_EQ(parsed[2]["state"], "unknown");
    EXPECT_EQ(parsed[2]["listed"], false);
}

TEST(Nodes, WarnOfASuspectNodeNamingItsLastFailures) {
    // The warning gives the full count but spells out only the three newest failures, so a run of
    // four ends in dots. The run of exactly three below has no dots.
    const auto suspect = node_states(
        {}, {pushes_to("node3", {push_result::failed, push_result::timeout, push_result::failed, push_result::failed})});
    EXPECT_EQ(expdeployd::suspect_warning(suspect.at(0)),
              "node3 is suspect: its last 4 pushes failed (ended 255 at 2024-03-01 10:00 UTC, "
              "stopped at its time limit of 60 s at 2024-03-01 09:00 UTC, ended 255 at 2024-03-01 08:00 UTC, ...)");
    const auto three = node_states({}, {pushes_to("node3", {push_result::failed, push_result::failed,
                                                            push_result::failed, push_result::ok})});
    EXPECT_EQ(expdeployd::suspect_warning(three.at(0)),
              "node3 is suspect: its last 3 pushes failed (ended 255 at 2024-03-01 10:00 UTC, "
              "ended 255 at 2024-03-01 09:00 UTC, ended 255 at 2024-03-01 08:00 UTC)");
    const auto fine = node_states({}, {pushes_to("node3", {push_result::failed, push_result::failed})});
    // Below three failures there is no warning at all, rather than an empty text.
    EXPECT_FALSE(expdeployd::suspect_warning(fine.at(0)));
}

}  // namespace

namespace {

using expdeployd::host_playbook;
using expdeployd::host_push;
using expdeployd::node_results_of;

// A playbook that failed on a node, or could not reach it, counts as a
// failure beside the pushes; one that went well there ends the run of them.
TEST(Nodes, CountsPlaybookFailuresBesidePushFailures) {
    const std::time_t at = view_testing::day_start + 10 * view_testing::hour;
    // The push starts five seconds before the given time and ends at it. The merge goes by the
    // end, so the offsets passed in decide the order directly.
    const auto push = [](std::time_t when, push_result result) {
        return host_push{1, 40, {"node3", when - 5, when, std::string(result == push_result::ok ? "ended 0" : "ended 255"), result}};
    };
    const auto playbook = [](std::time_t when, std::int64_t failed, std::int64_t unreachable) {
        // The task name is filled in only for a failed playbook. An unreachable node ran no task
        // that could be named, and its status says just that.
        return host_playbook{1, 40, when, {"node3", 1, 0, failed, unreachable, 0, failed ? "flash" : "", ""}};
    };
    // Newest first: the playbook unreachable, its push fine, a playbook failed, a push failed.
    const std::vector<node_push> results =
        node_results_of({push(at - 100, push_result::ok), push(at - 300, push_result::failed)},
                        {playbook(at, 0, 1), playbook(at - 200, 1, 0)});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].status, "playbook unreachable");
    EXPECT_EQ(results[2].status, "playbook failed at task 'flash'");
    // The run is one long: the unreachable playbook counts, then the fine push 100 seconds earlier
    // ends it, so the two older failures don't matter. The last push and the last playbook are
    // still told apart, though both come from one merged history.
    auto nodes = node_states({}, {{"node3", results}});
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].failed_in_a_row, 1);
    EXPECT_EQ(nodes[0].last_push->status, "ended 0");
    EXPECT_EQ(nodes[0].last_playbook->status, "playbook unreachable");

    // Two playbooks and one push reach the limit of three only together, which shows that both
    // kinds feed the same count.
    const std::vector<node_push> failing =
        node_results_of({push(at - 100, push_result::failed)}, {playbook(at, 1, 0), playbook(at - 200, 0, 1)});
    nodes = node_states({}, {{"node3", failing}});
    EXPECT_EQ(nodes[0].state, node_state::suspect);
    const std::optional<std::string> warning = expdeployd::suspect_warning(nodes[0]);
    ASSERT_TRUE(warning);
    // The warning says "pushes and playbooks" when the run holds a playbook, where a run of pushes
    // alone says "pushes".
    EXPECT_TRUE(warning->starts_with("node3 is suspect: its last 3 pushes and playbooks failed (playbook failed at task 'flash' at "))
        << *warning;
    // With a fine playbook in the same second as its push, the playbook is the newer.
    EXPECT_EQ(node_results_of({push(at, push_result::failed)}, {playbook(at, 0, 0)})[0].status, "playbook ok");
}

}  // namespace

/*
 * Checks which pairs of bookings clash and when a due experiment has to wait for its hosts.
 * Bookings are built through make_booking, so host names reach the rules already normalised, and
 * times are plain seconds passed in by the tests. The clash rule is first fixed by a table of
 * cases; the search over a whole list is then compared with that same rule applied pair by pair.
 * Holds are checked one at a time, and then through a small loop in which what has been deployed
 * earlier in a scan can hold back what comes later.
 */
#include "bed/booking.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace expdeployd;

namespace {

constexpr std::int64_t hour = 3600;
// Times below are offsets from this fixed instant, so results do not depend on when the tests run.
constexpr std::int64_t t0 = 1'900'000'000;

// The start and duration are given here, so the window is known; cases lacking either call
// make_booking directly.
booking queued(std::int32_t id, std::vector<std::string> hosts, std::int64_t start, std::int32_t duration) {
    return make_booking(id, hosts, start, duration, booking_state::queued);
}

// Takes its booking by value: the caller's copy keeps its state, and hosts and window stay as
// make_booking left them.
booking with_state(booking b, booking_state state) {
    b.state = state;
    return b;
}

TEST(Booking, HostsAreNormalisedInTheOrderWritten) {
    // Case and a trailing dot are dropped and the IPv6 address is shortened, but a host named
    // twice stays twice: later messages depend on the written order.
    const booking b = queued(1, {"node2.", "NODE1", "node1", "2001:db8:0:0::1"}, t0, 60);
    EXPECT_EQ(b.hosts, (std::vector<std::string>{"node2", "node1", "node1", "2001:db8::1"}));
    // ASSERT rather than EXPECT, since the next lines dereference the window.
    ASSERT_TRUE(b.window);
    EXPECT_EQ(b.window->start, t0);
    EXPECT_EQ(b.window->end, t0 + 60);
    // Without a start there is no window at all; without a duration there is one, but empty,
    // ending where it starts.
    EXPECT_FALSE(make_booking(1, {"n"}, std::nullopt, 60, booking_state::queued).window);
    EXPECT_EQ(make_booking(1, {"n"}, t0, std::nullopt, booking_state::queued).window->end, t0);
}

TEST(Booking, ClashRule) {
    // Holds node1 and node2 from t0 to t0 + 7200. Windows are half-open: a start at t0 + 7140
    // overlaps for 60 s, while one at t0 + 7200 only touches and is no clash.
    const booking a = queued(1, {"node1", "node2"}, t0, 2 * hour);
    struct row {
        const char* what;
        booking b;
        // nullopt means no clash. Where both the id and a host collide, the id is the reason
        // given.
        std::optional<std::string> why;
    } rows[] = {
        {"overlap on a shared host", queued(2, {"node2"}, t0 + 2 * hour - 60, 3600), "both on node2 at the same time"},
        {"a window inside the other", queued(2, {"node1"}, t0 + 60, 60), "both on node1 at the same time"},
        {"the same window", queued(2, {"node9", "node1"}, t0, 2 * hour), "both on node1 at the same time"},
        {"windows touching at the end", queued(2, {"node1"}, t0 + 2 * hour, 3600), std::nullopt},
        {"windows touching at the start", queued(2, {"node1"}, t0 - hour, 3600), std::nullopt},
        {"overlap on other hosts", queued(2, {"node3"}, t0, 2 * hour), std::nullopt},
        {"the shared host spelt otherwise", queued(2, {"NODE2."}, t0 + hour, 60), "both on node2 at the same time"},
        {"an empty window", queued(2, {"node1"}, t0 + 2 * hour, 0), std::nullopt},
        {"an unknown start", make_booking(2, {"node1"}, std::nullopt, 60, booking_state::queued), std::nullopt},
        {"the same id at another time", queued(1, {"node7"}, t0 + 100 * hour, 60),
         "the same id 1 (inventory and node folders collide)"},
        {"the same id also overlapping", queued(1, {"node1"}, t0, 60),
         "the same id 1 (inventory and node folders collide)"},
        {"the id of an ended one", with_state(queued(1, {"node7"}, t0 - 100 * hour, 60), booking_state::ended),
         "the same id 1 (inventory and node folders collide)"},
        {"the hosts of an ended one", with_state(queued(2, {"node1"}, t0, 60), booking_state::ended), std::nullopt},
        {"the hosts of a running one", with_state(queued(2, {"node1"}, t0 - hour, 2 * hour), booking_state::running),
         "both on node1 at the same time"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(clash_between(a, r.b), r.why) << r.what;
        // Each row shares at most one host with a, so the wording must be the same in both
        // directions; with several shared hosts it may differ, as checked below.
        EXPECT_EQ(clash_between(r.b, a), r.why) << r.what << ", the other way round";
    }
    // Sharing several hosts, a pair is named by the first host of its first.
    const booking both = queued(2, {"node2", "node1"}, t0, 60);
    // The first argument decides: a lists node1 first, the other booking node2.
    EXPECT_EQ(clash_between(a, both), "both on node1 at the same time");
    EXPECT_EQ(clash_between(both, a), "both on node2 at the same time");
    EXPECT_EQ(clash_between(queued(2, {"node1", "node1"}, t0, 60), queued(3, {"NODE1"}, t0, 60)),
              "both on node1 at the same time");

    // The hosts differ, so only the id could clash. In the table an ended booking still clashed by
    // id, but there the other one was queued.
    const booking ended = with_state(queued(7, {"n"}, t0, 60), booking_state::ended);
    const booking running = with_state(queued(7, {"m"}, t0 + hour, 60), booking_state::running);
    EXPECT_EQ(clash_between(ended, running), std::nullopt) << "an id two started ones had: nothing left to collide";
    // Same id, host and window, yet no clash once both have ended.
    EXPECT_EQ(clash_between(ended, ended), std::nullopt);
}

// Every pair that clash_between names, and no other, whatever the index.
std::vector<booking_clash> every_pair(const std::vector<booking>& bookings) {
    std::vector<booking_clash> found;
    // Starting j after i gives each pair once, lower index first, sorted by first and then second
    // index. find_clashes is held to that order too.
    for (std::size_t i = 0; i < bookings.size(); ++i)
        for (std::size_t j = i + 1; j < bookings.size(); ++j)
            if (auto why = clash_between(bookings[i], bookings[j])) found.push_back({i, j, *why});
    return found;
}

void expect_same(const std::vector<booking_clash>& found, const std::vector<booking_clash>& wanted) {
    // Stops this helper on a size mismatch, before wanted could be indexed past its end; the
    // calling test goes on.
    ASSERT_EQ(found.size(), wanted.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].first, wanted[i].first) << i;
        EXPECT_EQ(found[i].second, wanted[i].second) << i;
        EXPECT_EQ(found[i].why, wanted[i].why) << i;
    }
}

TEST(Booking, TheIndexFindsWhatComparingEveryPairFinds) {
    // The seed is fixed and the engine's sequence is set by the standard, so a failing round comes
    // back on the next run.
    std::mt19937 random(18);
    // Queued is listed twice so that about half the bookings are queued.
    const booking_state states[] = {booking_state::queued, booking_state::queued, booking_state::running,
                                    booking_state::ended};
    int kinds[2] = {0, 0};
    for (int round = 0; round < 20; ++round) {
        std::vector<booking> bookings;
        for (int i = 0; i < 120; ++i) {
            std::vector<std::string> hosts;
            // One to four hosts out of twelve names, so shared hosts are common and a booking may
            // name one twice.
            const int count = 1 + static_cast<int>(random() % 4);
            for (int h = 0; h < count; ++h) {
                std::string host = "node" + std::to_string(random() % 12);
                // About a third get a capital letter, so matches depend on normalised names.
                if (random() % 3 == 0) host[0] = 'N';
                hosts.push_back(host);
            }
            // Starts and durations are both multiples of 1800 s, which makes windows that exactly
            // touch frequent, not just ones that overlap.
            const std::int64_t start = t0 + static_cast<std::int64_t>(random() % 48) * 1800;
            const std::int32_t duration = static_cast<std::int32_t>(random() % 5) * 1800;  // empty windows too
            const std::optional<std::int64_t> known = random() % 20 == 0 ? std::nullopt : std::optional(start);
            // 120 bookings draw from 200 ids, so repeats occur; some have no id.
            const std::optional<std::int32_t> id =
                random() % 30 == 0 ? std::nullopt : std::optional(static_cast<std::int32_t>(random() % 200));
            bookings.push_back(make_booking(id, hosts, known, duration, states[random() % 4]));
        }
        const std::vector<booking_clash> wanted = every_pair(bookings);
        expect_same(find_clashes(bookings), wanted);
        for (const booking_clash& c : wanted) ++kinds[c.why.starts_with("both on") ? 0 : 1];
    }
    // Keeps the comparison from passing on samples that hardly clash.
    EXPECT_GT(kinds[0], 100) << "host clashes in the samples";
    EXPECT_GT(kinds[1], 10) << "id clashes in the samples";
}

TEST(Booking, ClashesComeOncePerPairInOrder) {
    const std::vector<booking> bookings = {
        queued(1, {"a", "b", "c"}, t0, 3600),
        queued(2, {"c", "b", "a", "c"}, t0 + 60, 3600),  // shares three hosts: named once
        queued(1, {"z"}, t0 + 100 * hour, 60),       // the id of the first
        queued(3, {"A."}, t0 + 3600, 60),            // touches the first, overlaps the second
    };
    // Booking 0 ends at t0 + 3600, just where booking 3 starts, so that pair is absent; booking 1
    // runs to t0 + 3660 and overlaps booking 3 for 60 s. Pair 0 and 1 is named by host a, the
    // first that booking 0 lists.
    expect_same(find_clashes(bookings), {{0, 1, "both on a at the same time"},
                                          {0, 2, "the same id 1 (inventory and node folders collide)"},
                                          {1, 3, "both on a at the same time"}});
    // A booking that names a host twice does not clash with itself.
    expect_same(find_clashes(std::vector<booking>{queued(1, {"a", "A"}, t0, 60)}), {});
    EXPECT_TRUE(find_clashes({}).empty());
}

TEST(Booking, AHeldExperimentNamesWhatItWaitsFor) {
    const std::int64_t now = t0;
    // Due a minute ago, and needs both hosts free.
    const booking due = queued(5, {"node2", "node3"}, now - 60, 3600);
    const booking on_node2 = with_state(queued(4, {"Node2"}, now - hour, 2 * hour), booking_state::running);
    // Still marked running although its window closed an hour ago: the booked end counts, not the
    // state alone.
    const booking overrun = with_state(queued(6, {"node2"}, now - 2 * hour, hour), booking_state::running);
    // Its end equals now, the boundary case of the half-open window.
    const booking ends_now = with_state(queued(7, {"node3"}, now - hour, hour), booking_state::running);
    const booking elsewhere = with_state(queued(8, {"node9"}, now - hour, 2 * hour), booking_state::running);
    // With no window there is no end to have passed, so it holds its hosts, whereas an unknown
    // start makes no clash in clash_between.
    const booking unknown_start = with_state(make_booking(9, {"node3"}, std::nullopt, 60, booking_state::running),
                                             booking_state::running);
    struct row {
        const char* what;
        // The lists are treated differently: a running booking stops holding at its booked end,
        // but one deployed in this scan holds even with an empty window, as the row with duration
        // 0 shows.
        std::vector<booking> running, this_scan;
        std::optional<std::string> held;
    } rows[] = {
        {"nothing runs", {}, {}, std::nullopt},
        {"a running one on a shared host, spelt otherwise", {elsewhere, on_node2}, {},
         "waits for experiment 4 on host node2"},
        {"one past its booked end holds nothing", {overrun}, {}, std::nullopt},
        {"one whose booking ends now holds nothing", {ends_now}, {}, std::nullopt},
        {"one on other hosts", {elsewhere}, {}, std::nullopt},
        {"one whose start is unknown holds its hosts", {unknown_start}, {}, "waits for experiment 9 on host node3"},
        {"one deployed earlier in the scan", {}, {queued(3, {"node3"}, now, 0)}, "waits for experiment 3 on host node3"},
        {"deployed earlier on other hosts", {}, {queued(3, {"node1"}, now, 3600)}, std::nullopt},
        {"the running one is named first", {on_node2}, {queued(3, {"node3"}, now, 60)},
         "waits for experiment 4 on host node2"},
    };
    for (const row& r : rows) {
        const std::optional<hold> held = hold_for(due, r.running, r.this_scan, now);
        EXPECT_EQ(held ? std::optional(hold_text(*held)) : std::nullopt, r.held) << r.what;
    }
}

// The daemon's loop over one scan's due experiments, in listing order.
std::vector<std::string> one_scan(const std::vector<booking>& due, const std::vector<booking>& running,
                                  std::int64_t now) {
    std::vector<booking> deployed;
    std::vector<std::string> outcomes;
    for (const booking& next : due) {
        // Passes what has gone so far in this scan, so the outcome depends on the order of the
        // list.
        const std::optional<hold> held = hold_for(next, running, deployed, now);
        outcomes.push_back(held ? "held: " + hold_text(*held) : "go");
        // A held experiment is not added, so it does not block those after it.
        if (!held) deployed.push_back(next);
    }
    return outcomes;
}

TEST(Booking, WithinOneScanTheFirstInListingOrderGoes) {
    const std::int64_t now = t0;
    // Experiment 3 was due 600 s before experiment 1, but is listed later and so waits for it on
    // node2. Experiment 4 still goes, its host being free, and 5 is then held.
    const std::vector<booking> due = {queued(1, {"node1", "node2"}, now, 60), queued(2, {"node3"}, now, 60),
                                      queued(3, {"NODE2"}, now - 600, 60), queued(4, {"node4"}, now, 60),
                                      queued(5, {"node3", "node4"}, now, 60)};
    EXPECT_EQ(one_scan(due, {}, now),
              (std::vector<std::string>{"go", "go", "held: waits for experiment 1 on host node2", "go",
                                        "held: waits for experiment 2 on host node3"}));
    // At the next scan the first ones run; once they have ended the held ones go.
    const std::vector<booking> later = {due[2], due[4]};
    std::vector<booking> running = {with_state(due[0], booking_state::running),
                                    with_state(due[1], booking_state::running),
                                    with_state(due[3], booking_state::running)};
    // The running ones are booked until now + 60, so at now + 10 they still hold.
    EXPECT_EQ(one_scan(later, running, now + 10),
              (std::vector<std::string>{"held: waits for experiment 1 on host node2",
                                        "held: waits for experiment 2 on host node3"}));
    // The two held ones share no host with each other, so both can go in one scan.
    EXPECT_EQ(one_scan(later, {}, now + 10), (std::vector<std::string>{"go", "go"}));
    // Exactly at the booked end the hosts are free, even though the three are still listed as
    // running.
    EXPECT_EQ(one_scan(later, running, now + 60), (std::vector<std::string>{"go", "go"}))
        << "past their booked ends they hold nothing";
}

}  // namespace

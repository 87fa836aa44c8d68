/*
 * Checks the status line made from a scan's metrics and the notices sent to the service manager.
 * The status text is tried first on hand-made counts, then on what real scans of a test bed leave
 * in the daemon's state. The notice tests replace systemd with a fake that records each message in
 * systemd_seen, and drive the event loop until enough messages have arrived. Together they follow
 * the order of a service's life: beats while starting, ready after the first scan, plain beats,
 * then stopping.
 */
#include "daemon/service_notices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fake_systemd.hpp"
#include "fixture.hpp"

namespace {

using namespace expdeployd;
using testing_support::fake_bed;
using testing_support::systemd_seen;

// The metrics of a scan as they would be: its queue, the playbooks running
// and when it ended.
daemon_metrics scanned(queue_counts queue, std::uint64_t running, std::time_t ended) {
    daemon_metrics metrics;
    metrics.queue = queue;
    metrics.running = running;
    // The fraction shows that the status cuts to whole seconds: a scan that ended at 11:00:01.75
    // UTC is still shown as 12:00:01 in Paris.
    metrics.last_scan_time = static_cast<double>(ended) + 0.75;
    return metrics;
}

TEST(StatusText, TheQueueInAFewWordsAndTheLastScanInTheLocalZone) {
    const char* const tz = std::getenv("TZ");
    // Copied before setenv, which may overwrite the text tz points to; afterwards tz only tells
    // whether the variable was set.
    const std::string saved = tz != nullptr ? tz : "";
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    struct row {
        daemon_metrics metrics;
        const char* text;
    };
    // 1767265201 is 2026-01-01T11:00:01Z; refused descriptions are not in the queue.
    const row rows[] = {
        {scanned({2, 0, 0, 0, 0}, 1, 1767265201), "2 waiting, 1 running, 0 held; last scan 12:00:01"},
        {scanned({}, 0, 1767225600), "0 waiting, 0 running, 0 held; last scan 01:00:00"},
        {scanned({1, 0, 3, 0, 7}, 0, 1767265201), "4 waiting, 0 running, 0 held; last scan 12:00:01"},
        {scanned({0, 2, 0, 1, 0}, 128, 1767265201), "0 waiting, 128 running, 3 held; last scan 12:00:01"},
    };
    for (const row& r : rows) EXPECT_EQ(status_text(r.metrics), r.text);
    if (tz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// The start in 2000 has long passed, so the date holds nothing back, and the shared host h1 makes
// these descriptions compete.
std::string due(int id) {
    return "exp_id: " + std::to_string(id) + "\nname: n\ndate: 2000-01-01T00:00\ntime: 00:01\narch: x86\ndir: d\nnodes: [l@h1]\n";
}

// Scans once, keeping what it writes off the test's output.
void scan_quietly(daemon_state& state, const deploy_settings& settings) {
    // GoogleTest allows one capture per stream at a time, so a caller must end its own before
    // scanning.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    check_files(state, settings);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST(StatusText, TheQueueAsTheScanLeftIt) {
    fake_bed bed;
    // Keeps a's playbook running while the scan and the checks go on; the test ends it by
    // cancelling.
    setenv("FAKE_PLAYBOOK_SLEEP", "30", 1);
    deploy_settings settings = bed.settings();
    settings.exclusive_nodes = true;
    daemon_state state(settings);
    bed.drop("a", due(12));
    bed.drop("b", due(12));  // waits for a's playbook
    bed.drop("c", due(14));  // waits for a's host
    bed.drop("later", "exp_id: 13\nname: later\ndate: 2999-01-01T00:00\ntime: 00:01\narch: x86\ndir: d\n");
    // These last three files add to none of the counts expected below.
    bed.drop("notes~", due(15));
    bed.drop("half", "exp_id: 16\n");
    bed.drop("old.started", due(17));
    scan_quietly(state, settings);
    // Waiting: later; held: b and c.
    EXPECT_TRUE(status_text(state.metrics.values).starts_with("1 waiting, 1 running, 2 held; last scan "))
        << status_text(state.metrics.values);

    // Once a's playbook has ended, one of b and c goes, and holds the host
    // for the other.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(state.running.cancel(12, 0));
    // The next scan can start b or c only once a's run is over, so the test waits for that end
    // first.
    testing_support::await_background(state);
    testing::internal::GetCapturedStderr();
    scan_quietly(state, settings);
    EXPECT_TRUE(status_text(state.metrics.values).starts_with("1 waiting, 1 running, 1 held; last scan "))
        << status_text(state.metrics.values);
    testing::internal::CaptureStderr();
    // Either 12 or 14 may be the one running now, so both are cancelled and the results are not
    // checked.
    for (const std::int32_t id : {12, 14}) state.running.cancel(id, 0);
    testing_support::await_background(state);
    testing::internal::GetCapturedStderr();
    unsetenv("FAKE_PLAYBOOK_SLEEP");
}

using ServiceNotices = testing_support::fake_systemd;

// Runs the loop until count notices have been sent, for 5 s at most.
void run_until_notices(event_loop& loop, std::size_t count) {
    // The count covers everything recorded so far, so callers clear the list first or include the
    // older notices. Running out of time fails nothing here; the caller's own check does that.
    const auto end = event_loop::clock::now() + std::chrono::seconds(5);
    while (systemd_seen.notices.size() < count && event_loop::clock::now() < end) loop.run_once(end);
}

TEST_F(ServiceNotices, TheLoopBeatsAtHalfTheWatchdogAndExtendsTheStartUntilReady) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    daemon_state state(settings);
    // The socket and the interval are in place before notices is built, as the beat is set up
    // then.
    setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    systemd_seen.watchdog_usec = 200000;
    service_notices notices(state.loop);
    const auto made = event_loop::clock::now();
    run_until_notices(state.loop, 1);
    // Half of the 200000 us watchdog is 100 ms.
    EXPECT_GE(event_loop::clock::now() - made, std::chrono::milliseconds(100));
    ASSERT_EQ(systemd_seen.notices, std::vector<std::string>{"WATCHDOG=1\nEXTEND_TIMEOUT_USEC=300000"});

    // Only the first scan carries READY=1; the second sends a status alone. With the beat before
    // them that makes three notices.
    notices.scanned(state.metrics.values);
    notices.scanned(state.metrics.values);
    ASSERT_EQ(systemd_seen.notices.size(), 3u);
    EXPECT_TRUE(systemd_seen.notices[1].starts_with("READY=1\nSTATUS=0 waiting, 0 running, 0 held; last scan "))
        << systemd_seen.notices[1];
    EXPECT_TRUE(systemd_seen.notices[2].starts_with("STATUS=0 waiting, 0 running, 0 held; last scan "))
        << systemd_seen.notices[2];
    // Cleared so that the two beats awaited next are new ones; being ready, they no longer ask for
    // more start time.
    systemd_seen.notices.clear();
    run_until_notices(state.loop, 2);
    EXPECT_EQ(systemd_seen.notices, (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));

    systemd_seen.notices.clear();
    notices.stopping();
    notices.stopping();
    notices.scanned(state.metrics.values);
    ASSERT_EQ(systemd_seen.notices.size(), 1u) << "once, and no status after it";
    EXPECT_TRUE(systemd_seen.notices[0].starts_with("STOPPING=1\nSTATUS=stopping")) << systemd_seen.notices[0];
}

TEST_F(ServiceNotices, NothingWithoutAManagerThatListens) {
    fake_bed bed;
    const deploy_settings settings = bed.settings();
    daemon_state state(settings);
    // A watchdog interval alone is not enough: without a socket to send to, no timer is set.
    systemd_seen.watchdog_usec = 200000;
    service_notices notices(state.loop);
    EXPECT_EQ(state.loop.next_timer(), event_loop::clock::time_point::max()) << "no beat";
    notices.scanned(state.metrics.values);
    notices.stopping();
    EXPECT_TRUE(systemd_seen.notices.empty());
}

}  // namespace

/*
 * Checks what reaches a fake systemd and what the calls return when nothing can be sent. The tests
 * set its watchdog time and read back the notices and entries it recorded, both through
 * systemd_seen. NOTIFY_SOCKET decides whether anything listens, so they set it before they call.
 */
#include "base/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_systemd.hpp"

namespace {

using namespace expdeployd;
using testing_support::systemd_seen;
using service_link = testing_support::fake_systemd;

TEST_F(service_link, NothingIsSentWithoutANotifySocket) {
    // With a watchdog time set, the missing interval below can only come from the missing socket.
    systemd_seen.watchdog_usec = 60000000;
    EXPECT_FALSE(service_listens());
    EXPECT_FALSE(notify_service("READY=1"));
    EXPECT_EQ(watchdog_interval(), std::nullopt);
    // A variable that is set but empty counts as no socket.
    setenv("NOTIFY_SOCKET", "", 1);
    EXPECT_FALSE(notify_service("READY=1"));
    EXPECT_TRUE(systemd_seen.notices.empty());
}

TEST_F(service_link, NoticesGoToTheManagerThatListens) {
    setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    EXPECT_TRUE(notify_service("READY=1\nSTATUS=0 waiting"));
    EXPECT_EQ(systemd_seen.notices, std::vector<std::string>{"READY=1\nSTATUS=0 waiting"});
    EXPECT_EQ(watchdog_interval(), std::nullopt);
    // The time is in microseconds, so 60000000 gives 60 seconds.
    systemd_seen.watchdog_usec = 60000000;
    EXPECT_EQ(watchdog_interval(), std::chrono::seconds(60));
}

TEST_F(service_link, NothingAtAllWithoutLibsystemd) {
    use_systemd({});
    setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    systemd_seen.watchdog_usec = 60000000;
    EXPECT_FALSE(service_listens());
    EXPECT_FALSE(notify_service("READY=1"));
    EXPECT_EQ(watchdog_interval(), std::nullopt);
    EXPECT_FALSE(send_to_journal({"PRIORITY=6", "MESSAGE=x"}));
    EXPECT_TRUE(systemd_seen.notices.empty());
    EXPECT_TRUE(systemd_seen.entries.empty());
}

TEST_F(service_link, AJournalEntryIsSentAsItsFieldsOneVectorEach) {
    // The second field's value holds an equals sign and a line break, and both must arrive
    // unchanged.
    EXPECT_TRUE(send_to_journal({"PRIORITY=3", "MESSAGE=a=b\nc", "EXP_ID=12"}));
    EXPECT_EQ(systemd_seen.entries, (std::vector<std::vector<std::string>>{{"PRIORITY=3", "MESSAGE=a=b\nc", "EXP_ID=12"}}));
}

}  // namespace

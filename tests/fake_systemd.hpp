// Stand-ins for the daemon's libsystemd calls, which keep what they were
// given, and NOTIFY_SOCKET as a test sets it.
#pragma once

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/service.hpp"

namespace testing_support {

struct systemd_record {
    std::vector<std::string> notices;
    std::vector<std::vector<std::string>> entries;
    std::uint64_t watchdog_usec = 0;  // what sd_watchdog_enabled answers; 0: no watchdog
};

inline systemd_record systemd_seen;

inline int fake_notify(int, const char* state) {
    systemd_seen.notices.emplace_back(state);
    return 1;
}

inline int fake_watchdog_enabled(int, std::uint64_t* usec) {
    *usec = systemd_seen.watchdog_usec;
    return systemd_seen.watchdog_usec > 0 ? 1 : 0;
}

inline int fake_journal_sendv(const struct iovec* iov, int n) {
    std::vector<std::string>& entry = systemd_seen.entries.emplace_back();
    for (int i = 0; i < n; ++i) entry.emplace_back(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return 0;
}

// The stand-ins in place, nothing recorded yet and no NOTIFY_SOCKET; the
// daemon's own calls (none) again afterwards.
class fake_systemd : public ::testing::Test {
protected:
    void SetUp() override {
        systemd_seen = {};
        unsetenv("NOTIFY_SOCKET");
        expdeployd::use_systemd({fake_notify, fake_watchdog_enabled, fake_journal_sendv});
    }
    void TearDown() override {
        expdeployd::use_systemd({});
        unsetenv("NOTIFY_SOCKET");
    }
};

}  // namespace testing_support

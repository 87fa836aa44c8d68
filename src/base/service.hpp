// The daemon's link to its service manager and to the journal: what it tells
// systemd (ready, its status, a stop, that it is alive) and the lines it
// sends the journal with fields. The calls into libsystemd are given at
// start (use_systemd), so that only the daemon is built against it; until
// then, and where a call is missing, each of these does nothing.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace expdeployd {

// The libsystemd functions the daemon uses, or null where it has none.
struct systemd_calls {
    int (*notify)(int unset_environment, const char* state) = nullptr;
    int (*watchdog_enabled)(int unset_environment, std::uint64_t* usec) = nullptr;
    int (*journal_sendv)(const struct iovec* iov, int n) = nullptr;
};

// Makes calls the ones every function below goes through.
void use_systemd(const systemd_calls& calls);

// True when a service manager listens for notices (NOTIFY_SOCKET is set) and
// the daemon can send them.
bool service_listens();

// Sends the newline-separated assignments in state ("READY=1\nSTATUS=...");
// false, sending nothing, when no manager listens or the send failed.
bool notify_service(std::string_view state);

// The watchdog interval the manager expects WATCHDOG=1 within, when it
// watches this process; nothing otherwise.
std::optional<std::chrono::microseconds> watchdog_interval();

// Sends one journal entry made of the fields ("PRIORITY=3", "MESSAGE=..."),
// each FIELD=value; false when the daemon cannot send the journal entries
// or the journal did not take this one.
bool send_to_journal(const std::vector<std::string>& fields);

}  // namespace expdeployd

// What the daemon tells its service manager while it runs: that it is ready
// once the first scan has run, the queue after each scan, that a stop has
// begun, and, from its event loop, that it is alive.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/event_loop.hpp"
#include "base/owned_fd.hpp"
#include "deploy/metrics.hpp"

namespace expdeployd {

// The queue as the metrics of the last scan tell it, and when that scan
// ended (local time of day): "2 waiting, 1 running, 0 held; last scan
// 12:00:01". Waiting: descriptions whose start has not come or that are
// still settling; held: due ones not deployed, held back by busy hosts, their
// inventory or a playbook of the same id.
std::string status_text(const daemon_metrics& metrics);

// The daemon's notices to the service manager, all of them nothing when no
// manager listens. Made, it beats on the loop: WATCHDOG=1 every half of the
// watchdog interval and, until the daemon is ready, EXTEND_TIMEOUT_USEC,
// so that a first scan that compiles and pushes is not taken for a start
// that hangs as long as the loop turns; and it sends STOPPING=1 as soon as the
// loop sees a stop signal.
class service_notices {
public:
    explicit service_notices(event_loop& loop);
    ~service_notices();
    service_notices(const service_notices&) = delete;
    service_notices& operator=(const service_notices&) = delete;

    // After each scan, with the metrics it left: READY=1 the first time, and
    // the queue as STATUS=.
    void scanned(const daemon_metrics& metrics);

    // STOPPING=1, once, for a stop that has begun.
    void stopping();

private:
    void beat();

    event_loop& loop_;
    std::optional<std::chrono::microseconds> watchdog_;
    std::chrono::microseconds period_{};
    event_loop::timer_id timer_ = 0;
    // The stop descriptor, as a second descriptor of its own: the waits
    // watch the first one for themselves.
    owned_fd stop_seen_;
    bool ready_ = false;
    bool stopping_ = false;
};

}  // namespace expdeployd

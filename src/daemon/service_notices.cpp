/*
 * Sends the service manager its notices from two sides: callbacks on the event loop for the beat
 * and the stop signal, and a direct call after each scan. The constructor arms the callbacks, or
 * none when no manager listens. The first scan sets ready_, which ends the start extensions and,
 * without a watchdog, the beat itself; stopping_ silences later scans.
 */
#include "daemon/service_notices.hpp"

#include <fcntl.h>
#include <poll.h>

#include <ctime>

#include "base/service.hpp"
#include "base/times.hpp"
#include "daemon/stop.hpp"

namespace expdeployd {

namespace {

// Without a watchdog the beat only extends the start, as often as this.
constexpr std::chrono::seconds START_BEAT{30};

}  // namespace

std::string status_text(const daemon_metrics& metrics) {
    const queue_counts& queue = metrics.queue;
    return std::to_string(queue.waiting + queue.settling) + " waiting, " + std::to_string(metrics.running) +
           " running, " + std::to_string(queue.held + queue.due) + " held; last scan " +
           local_clock(static_cast<std::time_t>(metrics.last_scan_time));
}

service_notices::service_notices(event_loop& loop) : loop_(loop) {
    if (!service_listens()) return;
    watchdog_ = watchdog_interval();
    period_ = watchdog_ ? *watchdog_ / 2 : std::chrono::microseconds(START_BEAT);
    timer_ = loop_.at(event_loop::clock::now() + period_, [this] { beat(); });
    if (stop_fd() >= 0) stop_seen_.reset(fcntl(stop_fd(), F_DUPFD_CLOEXEC, 0));
    if (stop_seen_.valid()) loop_.watch(stop_seen_.get(), POLLIN, [this](short) { stopping(); });
}

service_notices::~service_notices() {
    // Both callbacks hold this, so neither may outlive the object.
    loop_.cancel(timer_);
    if (stop_seen_.valid()) loop_.unwatch(stop_seen_.get());
}

void service_notices::beat() {
    timer_ = 0;
    std::string state = watchdog_ ? "WATCHDOG=1" : "";
    // Without a watchdog the period is 30 s, so each beat sends EXTEND_TIMEOUT_USEC=90000000.
    if (!ready_) {
        if (!state.empty()) state += '\n';
        // Three beats ahead: one late beat does not end the start.
        state += "EXTEND_TIMEOUT_USEC=" + std::to_string((period_ * 3).count());
    }
    notify_service(state);
    if (watchdog_ || !ready_) timer_ = loop_.at(event_loop::clock::now() + period_, [this] { beat(); });
}

void service_notices::scanned(const daemon_metrics& metrics) {
    // A status sent after STOPPING=1 would replace the one that tells of the stop.
    if (!service_listens() || stopping_) return;
    const std::string status = "STATUS=" + status_text(metrics);
    notify_service(ready_ ? status : "READY=1\n" + status);
    ready_ = true;
}

void service_notices::stopping() {
    // The stop byte is not read here, so the descriptor stays readable; left watched, it would
    // call this again and again.
    if (stop_seen_.valid()) {
        loop_.unwatch(stop_seen_.get());
        stop_seen_.reset();
    }
    if (stopping_) return;
    stopping_ = true;
    notify_service(std::string("STOPPING=1\nSTATUS=stopping on ") + stop_signal_name() +
                   ": finishing the experiment in progress; running playbooks go on");
}

}  // namespace expdeployd

#include "watcher/pause.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/report.hpp"
#include "watcher/stop.hpp"

namespace expdeployd {

namespace {

// What remains from now until deadline; zero once it has passed.
timespec time_left(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    // Borrows a second when the nanoseconds go negative: from 8.7 s to 10.2 s the differences are
    // 2 s and -500000000 ns, which become 1 s and 500000000 ns.
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) left = timespec{};
    return left;
}

// Also cut short (EINTR) by a stop, even one whose signal came just before
// the sleep began: the stop descriptor stays readable.
int sleep_until(const timespec& deadline) {
    pollfd wake{stop_fd(), POLLIN, 0};  // ignored while it is -1
    const timespec left = time_left(deadline);
    const int ready = ppoll(&wake, 1, &left, nullptr);
    if (ready < 0) return errno;
    if (ready > 0) return EINTR;
    const timespec rest = time_left(deadline);
    return rest.tv_sec == 0 && rest.tv_nsec == 0 ? 0 : EINTR;
}

// One timespec serves as request and remainder, so after EINTR the next call sleeps only for what
// is left.
int sleep_during(timespec& left) { return nanosleep(&left, &left) == 0 ? 0 : errno; }

}  // namespace

sleep_calls system_sleeps() { return {sleep_until, sleep_during}; }

void scan_pause::wait(int seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    int error;
    while ((error = sleeps_.until(deadline)) == EINTR) {
        if (stop_requested()) return;
    }
    if (error == 0) return;
    if (!reported_) {
        report(severity::error, std::string("expdeployd: cannot sleep until the next scan: ") + std::strerror(error) +
                                    "; sleeping for the time left instead");
        reported_ = true;
    }
    timespec left = time_left(deadline);
    while (sleeps_.during(left) == EINTR && !stop_requested()) {
    }
}

void pause_for(int seconds) {
    static scan_pause pause;
    pause.wait(seconds);
}

}  // namespace expdeployd

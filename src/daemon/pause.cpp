/*
 * Waits out the gap between scans against a fixed monotonic deadline, running the event loop until
 * that time or a stop. If the loop fails, the wait falls back to a plain sleep for whatever time
 * is left.
 */
#include "daemon/pause.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/report.hpp"
#include "daemon/stop.hpp"

namespace expdeployd {

namespace {

// What remains from now until deadline; zero once it has passed.
timespec time_left(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    // Borrows a second when the nanoseconds go negative: 2 s and -800 ns become 1 s and 999999200
    // ns, a form nanosleep accepts.
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) left = timespec{};
    return left;
}

int sleep_during(timespec& left) { return nanosleep(&left, &left) == 0 ? 0 : errno; }

}  // namespace

sleep_calls system_sleeps(event_loop& loop) {
    // A stop cuts it short (EINTR), even one whose signal came just before the
    // sleep began: the stop descriptor stays readable.
    const auto until = [&loop](const timespec& deadline) {
        bool stopped = stop_requested();
        // The callback refers to the local flag, so the watch must not outlive this call.
        const scoped_watch stop(loop, stop_fd(), POLLIN, [&stopped](short) { stopped = true; });
        const event_loop::clock::time_point end(std::chrono::seconds(deadline.tv_sec) +
                                                std::chrono::nanoseconds(deadline.tv_nsec));
        // A turn of the loop may end before the deadline, so both conditions are checked again.
        while (!stopped && event_loop::clock::now() < end)
            if (const int error = loop.run_once(end)) return error;
        return stopped ? EINTR : 0;
    };
    return {until, sleep_during};
}

void scan_pause::wait(int seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    int error;
    // An interruption without a stop resumes towards the same deadline, so signals never lengthen
    // the pause.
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
    // Each interrupted sleep leaves its remainder in left, which the next one uses.
    while (sleeps_.during(left) == EINTR && !stop_requested()) {
    }
}

}  // namespace expdeployd

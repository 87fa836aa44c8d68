/*
 * Sleeps on the monotonic clock, so that setting the system time neither stretches nor cuts a
 * pause. scan_pause::wait sleeps until a fixed deadline and goes back to sleep after a signal; if
 * that call fails, it sleeps for the time left instead. pause_for keeps one scan_pause for all its
 * calls, so the failure is reported once.
 */
#include "pause.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "report.hpp"

namespace expdeployd {

namespace {

int sleep_until(const timespec& deadline) {
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

// nanosleep writes the unslept rest back into left, so a repeat after EINTR carries on.
int sleep_during(timespec& left) { return nanosleep(&left, &left) == 0 ? 0 : errno; }

// What remains from now until deadline; zero once it has passed.
timespec time_left(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    // Borrows a second: 5 s 100 ns less 3 s 200 ns becomes 1 s 999999900 ns.
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) left = timespec{};
    return left;
}

}  // namespace

sleep_calls system_sleeps() { return {sleep_until, sleep_during}; }

void scan_pause::wait(int seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    int error;
    while ((error = sleeps_.until(deadline)) == EINTR) {
    }
    if (error == 0) return;
    if (!reported_) {
        report(severity::error, std::string("expdeployd: cannot sleep until the next scan: ") + std::strerror(error) +
                                    "; sleeping for the time left instead");
        reported_ = true;
    }
    timespec left = time_left(deadline);
    while (sleeps_.during(left) == EINTR) {
    }
}

void pause_for(int seconds) {
    static scan_pause pause;
    pause.wait(seconds);
}

}  // namespace expdeployd

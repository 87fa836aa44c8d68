// The pause between two scans, during which the daemon's event loop serves
// whatever it watches (playbooks that end, booked ends, requests).
#pragma once

#include <ctime>
#include <functional>

#include "base/event_loop.hpp"

namespace expdeployd {

// The two sleeps a pause is made of; each answers 0 or an error number,
// EINTR when a signal or a stop cut it short.
struct sleep_calls {
    std::function<int(const timespec& deadline)> until;  // to a time on the monotonic clock
    std::function<int(timespec& left)> during;           // for a time; left becomes what remains of it
};

// The system's sleeps: until runs loop up to the deadline and ends early on a stop.
sleep_calls system_sleeps(event_loop& loop);

// Sleeps a whole interval however often signals interrupt it; ends at once
// when a stop is asked for. When the sleep to the end time fails, it reports
// that once and sleeps the time that remains instead (serving nothing
// meanwhile), so that the loop never turns without a pause.
class scan_pause {
public:
    explicit scan_pause(sleep_calls sleeps) : sleeps_(std::move(sleeps)) {}
    void wait(int seconds);

private:
    sleep_calls sleeps_;
    bool reported_ = false;
};

}  // namespace expdeployd

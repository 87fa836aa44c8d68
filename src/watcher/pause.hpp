// The pause between two scans.
#pragma once

#include <ctime>

namespace expdeployd {

// The two sleeps a pause is made of; each answers 0 or an error number,
// EINTR when a signal cut it short.
struct sleep_calls {
    int (*until)(const timespec& deadline);  // to a time on the monotonic clock
    int (*during)(timespec& left);           // for a time; left becomes what remains of it
};

// The system's sleeps.
sleep_calls system_sleeps();

// Sleeps a whole interval however often signals interrupt it. When the sleep
// to the end time fails, it reports that once and sleeps the time that
// remains instead, so that the loop never turns without a pause.
class scan_pause {
public:
    explicit scan_pause(sleep_calls sleeps = system_sleeps()) : sleeps_(sleeps) {}
    void wait(int seconds);

private:
    sleep_calls sleeps_;
    bool reported_ = false;
};

// Sleeps the whole interval, however often signals interrupt it; ends at once
// when a stop is asked for.
void pause_for(int seconds);

}  // namespace expdeployd

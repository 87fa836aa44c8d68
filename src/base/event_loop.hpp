// The daemon's one place of waiting: descriptors and timers, each with a
// handler, served by one poll. Whatever waits (the pause between scans, the
// pushes of a deployment) runs the loop, so that everything else it watches
// (playbooks ending, booked ends, requests) is served meanwhile.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace expdeployd {

class event_loop {
public:
    using clock = std::chrono::steady_clock;
    using fd_handler = std::function<void(short revents)>;
    using timer_handler = std::function<void()>;
    using timer_id = std::uint64_t;

    event_loop() = default;
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Calls handler whenever fd is ready for events (or has an error or a
    // hang-up); replaces an earlier watch of fd.
    void watch(int fd, short events, fd_handler handler);
    void unwatch(int fd);
    bool watching(int fd) const { return watches_.count(fd) != 0; }

    // Calls handler once, when the loop runs at or after when.
    timer_id at(clock::time_point when, timer_handler handler);
    void cancel(timer_id id);

    // Waits until a watched descriptor is ready, a timer is due or deadline
    // has passed, then calls the handlers of what is ready. 0, or the error
    // number of a poll that failed for another reason than a signal (nothing
    // is then dispatched).
    int run_once(clock::time_point deadline);

    // Runs until done answers true, checked before each wait; 0, or the error
    // of a poll that failed.
    int run_until(const std::function<bool()>& done);

    // The nearest timer, or clock::time_point::max() when there is none.
    clock::time_point next_timer() const;

    // How many times the loop has waited: a loop that spins shows here.
    std::uint64_t rounds() const { return rounds_; }

private:
    struct fd_watch {
        short events;
        fd_handler handler;
        std::uint64_t generation;
    };
    void run_due_timers();

    std::map<int, fd_watch> watches_;
    std::multimap<clock::time_point, std::pair<timer_id, timer_handler>> timers_;
    timer_id next_id_ = 1;
    std::uint64_t generation_ = 0;
    std::uint64_t rounds_ = 0;
};

// Watches fd for as long as it lives.
class scoped_watch {
public:
    scoped_watch(event_loop& loop, int fd, short events, event_loop::fd_handler handler) : loop_(loop), fd_(fd) {
        if (fd_ >= 0) loop_.watch(fd_, events, std::move(handler));
    }
    ~scoped_watch() {
        if (fd_ >= 0) loop_.unwatch(fd_);
    }
    scoped_watch(const scoped_watch&) = delete;
    scoped_watch& operator=(const scoped_watch&) = delete;

private:
    event_loop& loop_;
    int fd_;
};

}  // namespace expdeployd

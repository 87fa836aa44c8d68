/*
 * Serves descriptors and timers from one thread of control. Each round runs the timers already
 * due, polls until the nearest timer or the deadline, calls the handlers of ready descriptors,
 * then runs the timers that came due meanwhile. Handlers may change the watches and timers while a
 * round is under way.
 */
#include "base/event_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace expdeployd {

void event_loop::watch(int fd, short events, fd_handler handler) {
    watches_.insert_or_assign(fd, fd_watch{events, std::move(handler), ++generation_});
}

void event_loop::unwatch(int fd) { watches_.erase(fd); }

event_loop::timer_id event_loop::at(clock::time_point when, timer_handler handler) {
    const timer_id id = next_id_++;
    timers_.emplace(when, std::make_pair(id, std::move(handler)));
    return id;
}

void event_loop::cancel(timer_id id) {
    // Timers are ordered by time, not id, hence the linear search; an id that has already run or
    // been cancelled changes nothing.
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
}

event_loop::clock::time_point event_loop::next_timer() const {
    return timers_.empty() ? clock::time_point::max() : timers_.begin()->first;
}

void event_loop::run_due_timers() {
    // A handler may add or cancel timers; each due one is taken off before it runs.
    const clock::time_point now = clock::now();
    // now is read once, so a timer that a handler sets for a later moment waits for another call
    // instead of prolonging this loop.
    while (!timers_.empty() && timers_.begin()->first <= now) {
        timer_handler handler = std::move(timers_.begin()->second.second);
        timers_.erase(timers_.begin());
        handler();
    }
}

int event_loop::run_once(clock::time_point deadline) {
    run_due_timers();
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> generations;
    fds.reserve(watches_.size());
    for (const auto& [fd, watched] : watches_) {
        fds.push_back({fd, watched.events, 0});
        generations.push_back(watched.generation);
    }
    const clock::time_point until = std::min(deadline, next_timer());
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
    // spin until the timer was due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    const int timeout = until == clock::time_point::max() ? -1 : static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    ++rounds_;
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) return errno == EINTR ? 0 : errno;
    for (std::size_t i = 0; i < fds.size() && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        // A handler may have dropped or replaced a watch that was ready.
        const auto it = watches_.find(fds[i].fd);
        // A descriptor number can be closed and reused within the round; the generation keeps old
        // events from the new watch's handler.
        if (it == watches_.end() || it->second.generation != generations[i]) continue;
        // Called through a copy, since a handler that unwatches its own descriptor destroys the
        // stored one.
        fd_handler handler = it->second.handler;
        handler(fds[i].revents);
    }
    run_due_timers();
    return 0;
}

int event_loop::run_until(const std::function<bool()>& done) {
    while (!done())
        if (const int error = run_once(clock::time_point::max())) return error;
    return 0;
}

}  // namespace expdeployd

#include "runs/fan_out.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>

#include "base/spare_descriptor.hpp"
#include "runs/descriptors.hpp"

namespace expdeployd {

namespace {

using std::chrono::milliseconds;

// Descriptors one running command holds in the daemon (its pidfd and the
// daemon's ends of its pipes), and the two more it needs while it starts.
constexpr int descriptors_per_command = 5;
// Kept free for everything else the daemon opens meanwhile (logs, its record).
constexpr int descriptors_kept = 16;

// The commands of one run_all call, at most a window of them at a time.
class fan_out {
public:
    fan_out(run_set& runs, std::span<const command> commands, int fanout, milliseconds limit, int stop_fd)
        : runs_(runs),
          commands_(commands),
          ends_(commands.size()),
          window_(static_cast<std::size_t>(std::max(fanout, 1))),
          limit_(limit),
          stop_fd_(stop_fd) {
        const int room = (free_descriptors() - descriptors_kept) / descriptors_per_command;
        window_ = std::min(window_, static_cast<std::size_t>(std::max(room, 1)));
        for (std::size_t i = 0; i < commands.size(); ++i) queued_.push_back(i);
    }

    std::vector<command_end> run() {
        event_loop& loop = runs_.loop();
        scoped_watch stop(loop, stop_fd_, POLLIN, [this](short) { interrupt_all(); });
        start_more();
        loop.run_until([this] { return queued_.empty() && running_.empty(); });
        return std::move(ends_);
    }

private:
    void start_more() {
        while (running_.size() < window_ && !queued_.empty()) {
            const std::size_t index = queued_.front();
            queued_.pop_front();
            int error = 0;
            const run_id id = runs_.start(
                commands_[index], limit_,
                [this, index](run_id ended, const command_end& end) {
                    ends_[index] = end;
                    running_.erase(ended);
                    start_more();
                },
                error);
            if (id != no_run) {
                running_.emplace(id, index);
                continue;
            }
            if (out_of_descriptors(error) && !running_.empty()) {
                // Waits for a slot that a running command frees.
                queued_.push_front(index);
                window_ = running_.size();
                return;
            }
            ends_[index].start_error = error;
        }
    }

    void interrupt_all() {
        // The stop descriptor stays readable; it has done its work. Helpers
        // under way go on: they end what was stopped.
        runs_.loop().unwatch(stop_fd_);
        std::vector<run_id> under_way;
        for (const auto& [id, index] : running_) under_way.push_back(id);
        for (const run_id id : under_way) runs_.end(id, true);
        for (std::size_t index : queued_) {
            ends_[index].stopped = ends_[index].interrupted = true;
            ends_[index].start_error = ECANCELED;
        }
        queued_.clear();
    }

    run_set& runs_;
    std::span<const command> commands_;
    std::vector<command_end> ends_;
    std::size_t window_;
    milliseconds limit_;
    int stop_fd_;
    std::deque<std::size_t> queued_;
    std::map<run_id, std::size_t> running_;
};

}  // namespace

command_end run_one(run_set& runs, const command& cmd, milliseconds limit, int stop_fd) {
    return fan_out(runs, {&cmd, 1}, 1, limit, stop_fd).run()[0];
}

std::vector<command_end> run_all(run_set& runs, std::span<const command> commands, int fanout, milliseconds limit,
                                 int stop_fd) {
    return fan_out(runs, commands, fanout, limit, stop_fd).run();
}

}  // namespace expdeployd

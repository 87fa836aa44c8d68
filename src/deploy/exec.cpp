#include "deploy/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "config/constants.hpp"
#include "deploy/exp_log.hpp"
#include "deploy/spawn.hpp"
#include "base/report.hpp"

namespace expdeployd {

namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A descriptor that becomes readable when the child ends (glibc's own
// declaration lacks C linkage in some versions).
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// How one foreground command ended.
struct outcome {
    int start_error = 0;  // no process was created
    int await_error = 0;  // created, but its end could not be awaited
    int status = 0;
    bool stopped = false;  // sent SIGTERM at its limit
    bool killed = false;   // sent SIGKILL as SIGTERM did not end it
    bool interrupted = false;  // stopped because the daemon stops
};

// A foreground command while it runs.
struct child {
    std::size_t index;
    pid_t pid;
    int pidfd;
    int input_fd;  // -1 once the whole input is written or the reader has gone
    std::string_view unwritten;
    clock::time_point stop_at;
    clock::time_point kill_at = clock::time_point::max();
};

// Now plus limit, without overflowing for a limit of centuries.
clock::time_point deadline_after(milliseconds limit) {
    const clock::time_point now = clock::now();
    const auto room = std::chrono::duration_cast<milliseconds>(clock::time_point::max() - now);
    return now + std::min(limit, room);
}

std::string limit_text(milliseconds limit) {
    const long long ms = limit.count();
    if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// " (log: PATH)" when the command's output goes to a log, so that a failure
// report leads to what the command wrote.
std::string log_note(const std::string& output_name) {
    return output_name.empty() ? std::string() : " (log: " + output_name + ")";
}

void report_end(const std::string& what, int status, const std::string& output_name) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        report(severity::error, "expdeployd: " + what + " ended with status " +
                                    std::to_string(WEXITSTATUS(status)) + log_note(output_name));
    } else if (WIFSIGNALED(status)) {
        report(severity::error, "expdeployd: " + what + " ended by signal " +
                                    std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                                    ")" + log_note(output_name));
    }
}

// How the command ended, as one short text: empty when it ended by itself,
// which its wait status then tells.
std::string failure_text(const command& cmd, const outcome& end, milliseconds limit) {
    if (end.start_error != 0) return "cannot start " + cmd.argv[0] + ": " + std::strerror(end.start_error);
    if (end.await_error != 0) return std::string("cannot await its end: ") + std::strerror(end.await_error);
    if (end.interrupted)
        return std::string("stopped, as the daemon stops") +
               (end.killed ? " (killed, as it did not end on SIGTERM)" : "");
    if (end.killed)
        return "killed " + std::to_string(KILL_AFTER_STOP.count()) + " s after its time limit of " +
               limit_text(limit) + ", as it did not end on SIGTERM";
    if (end.stopped) return "stopped at its time limit of " + limit_text(limit);
    return {};
}

std::string status_text(const command& cmd, const outcome& end, milliseconds limit) {
    std::string failure = failure_text(cmd, end, limit);
    return failure.empty() ? wait_status_text(end.status) : failure;
}

void report_outcome(const command& cmd, const outcome& end, milliseconds limit) {
    const std::string failure = failure_text(cmd, end, limit);
    if (failure.empty()) {
        report_end(cmd.what, end.status, cmd.output_name);
    } else {
        report(severity::error, "expdeployd: " + cmd.what + ": " + failure + log_note(cmd.output_name));
    }
}

void close_input(child& running) {
    if (running.input_fd == -1) return;
    close(running.input_fd);
    running.input_fd = -1;
}

// Writes as much of the input as the pipe takes now; closes it once it is all
// written or the command has stopped reading (its status tells why).
void feed_input(child& running) {
    while (!running.unwritten.empty()) {
        const ssize_t wrote = write(running.input_fd, running.unwritten.data(), running.unwritten.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN) return;
        if (wrote <= 0) break;
        running.unwritten.remove_prefix(static_cast<std::size_t>(wrote));
    }
    close_input(running);
}

// The foreground commands of one run_all call, at most a window of them at a time.
class fan_out {
public:
    fan_out(std::span<const command> commands, int fanout, milliseconds limit, int stop_fd = -1)
        : commands_(commands),
          outcomes_(commands.size()),
          window_(static_cast<std::size_t>(std::max(fanout, 1))),
          limit_(limit),
          stop_fd_(stop_fd) {}

    std::vector<outcome> run() {
        while (next_ < commands_.size() || !running_.empty()) {
            while (running_.size() < window_ && next_ < commands_.size()) start(next_++);
            if (!running_.empty()) wait_for_events();
        }
        return std::move(outcomes_);
    }

private:
    void start(std::size_t index) {
        const command& cmd = commands_[index];
        outcome& end = outcomes_[index];
        int pipe_fds[2] = {-1, -1};
        if (cmd.input) {
            if (pipe2(pipe_fds, O_CLOEXEC) != 0 || fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK) != 0) {
                end.start_error = errno;
                for (int fd : pipe_fds)
                    if (fd != -1) close(fd);
                return;
            }
        }
        pid_t pid;
        end.start_error = spawn_child(cmd.argv, pipe_fds[0], cmd.output_fd, child_group::own_group, pid);
        if (pipe_fds[0] != -1) close(pipe_fds[0]);
        if (end.start_error != 0) {
            if (pipe_fds[1] != -1) close(pipe_fds[1]);
            return;
        }
        child running{index, pid, open_pidfd(pid), pipe_fds[1], {}, deadline_after(limit_)};
        if (cmd.input) running.unwritten = *cmd.input;
        if (running.pidfd < 0) {
            // Without its pidfd the child cannot be watched under its limit.
            end.await_error = errno;
            close_input(running);
            kill(-pid, SIGKILL);
            while (waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        // An empty pipe takes a node's usual input whole, without a round through poll.
        if (running.input_fd != -1) feed_input(running);
        running_.push_back(running);
    }

    // Sleeps until a command ends, its pipe takes more input or a limit passes.
    void wait_for_events() {
        std::vector<pollfd> fds;
        for (const child& running : running_) {
            fds.push_back({running.pidfd, POLLIN, 0});
            if (running.input_fd != -1) fds.push_back({running.input_fd, POLLOUT, 0});
        }
        // Watched until it fires once; it stays readable after that.
        if (stop_fd_ != -1) fds.push_back({stop_fd_, POLLIN, 0});
        // A signal handler wakes the poll early (EINTR); everything is then
        // looked at again as after any other wake-up.
        if (poll(fds.data(), fds.size(), timeout_ms()) < 0 && errno != EINTR) {
            const int error = errno;
            for (child& running : running_) give_up(running, error);
            running_.clear();
            return;
        }
        std::size_t at = 0;
        std::vector<child> still_running;
        for (child& running : running_) {
            const bool ended = fds[at++].revents != 0;
            if (running.input_fd != -1 && fds[at++].revents != 0) feed_input(running);
            if (ended) {
                collect(running);
            } else {
                still_running.push_back(running);
            }
        }
        running_ = std::move(still_running);
        if (stop_fd_ != -1 && fds.back().revents != 0) {
            stop_fd_ = -1;
            interrupt_all();
        }
        enforce_limits();
    }

    int timeout_ms() const {
        clock::time_point next = clock::time_point::max();
        for (const child& running : running_)
            next = std::min(next, running.kill_at != clock::time_point::max() ? running.kill_at : running.stop_at);
        const auto left = std::chrono::ceil<milliseconds>(next - clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

    void enforce_limits() {
        const clock::time_point now = clock::now();
        for (child& running : running_) {
            outcome& end = outcomes_[running.index];
            if (!end.stopped && now >= running.stop_at) {
                end.stopped = true;
                kill(-running.pid, SIGTERM);
                running.kill_at = now + KILL_AFTER_STOP;
            } else if (end.stopped && !end.killed && now >= running.kill_at) {
                end.killed = true;
                kill(-running.pid, SIGKILL);
            }
        }
    }

    void interrupt_all() {
        for (child& running : running_) {
            outcome& end = outcomes_[running.index];
            if (end.stopped) continue;
            end.stopped = end.interrupted = true;
            kill(-running.pid, SIGTERM);
            running.kill_at = clock::now() + KILL_AFTER_STOP;
        }
    }

    void collect(child& running) {
        outcome& end = outcomes_[running.index];
        // What a stopped command started must not outlive it.
        if (end.stopped) kill(-running.pid, SIGKILL);
        while (waitpid(running.pid, &end.status, 0) < 0) {
            if (errno != EINTR) {
                end.await_error = errno;
                break;
            }
        }
        close_input(running);
        close(running.pidfd);
    }

    void give_up(child& running, int error) {
        kill(-running.pid, SIGKILL);
        collect(running);
        outcomes_[running.index].await_error = error;
    }

    std::span<const command> commands_;
    std::vector<outcome> outcomes_;
    std::size_t window_;
    milliseconds limit_;
    int stop_fd_;
    std::size_t next_ = 0;
    std::vector<child> running_;
};

}  // namespace

int runner::run(const command& cmd, milliseconds limit, int stop_fd, std::string* status) {
    const outcome end = fan_out({&cmd, 1}, 1, limit, stop_fd).run()[0];
    report_outcome(cmd, end, limit);
    if (status != nullptr) *status = status_text(cmd, end, limit);
    return end.start_error != 0 || end.await_error != 0 ? 1 : 0;
}

std::vector<std::string> runner::run_all(std::span<const command> commands, int fanout, milliseconds limit) {
    const std::vector<outcome> ends = fan_out(commands, fanout, limit).run();
    std::vector<std::string> statuses;
    statuses.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        report_outcome(commands[i], ends[i], limit);
        statuses.push_back(status_text(commands[i], ends[i], limit));
    }
    return statuses;
}

pid_t runner::start_background(const command& cmd, std::optional<experiment_tag> owner, end_handler on_end) {
    pid_t pid;
    if (const int error = spawn_child(cmd.argv, -1, cmd.output_fd, child_group::own_session, pid)) {
        report(severity::error, "expdeployd: " + cmd.what + ": cannot start " + cmd.argv[0] + ": " +
                                    std::strerror(error) + log_note(cmd.output_name));
        return 0;
    }
    background_.emplace(pid, background_command{cmd.what, cmd.output_name, std::move(owner), std::move(on_end)});
    return pid;
}

const experiment_tag* runner::running_for(std::int32_t exp_id) const {
    for (const auto& [pid, running] : background_)
        if (running.owner && running.owner->exp_id == exp_id) return &*running.owner;
    return nullptr;
}

void runner::reap() {
    for (auto it = background_.begin(); it != background_.end();) {
        int status;
        const pid_t ended = waitpid(it->first, &status, WNOHANG);
        if (ended == 0 || (ended < 0 && errno == EINTR)) {
            ++it;
            continue;
        }
        // Ended, or no longer a child of ours to wait for.
        background_command done = std::move(it->second);
        it = background_.erase(it);
        if (ended > 0) {
            report_end(done.what, status, done.output_name);
            if (done.on_end) done.on_end(status);
        }
    }
}

}  // namespace expdeployd

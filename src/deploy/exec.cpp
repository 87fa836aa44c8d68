#include "deploy/exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>

#include "base/owned_fd.hpp"
#include "config/constants.hpp"
#include "deploy/spawn.hpp"

namespace expdeployd {

namespace {

using clock = event_loop::clock;
using std::chrono::milliseconds;

// A descriptor that becomes readable when the child ends (glibc's own
// declaration lacks C linkage in some versions).
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Descriptors one running command holds in the daemon (its pidfd and the
// daemon's ends of its pipes), and the two more it needs while it starts.
constexpr int descriptors_per_command = 5;
// Kept free for everything else the daemon opens meanwhile (logs, its record).
constexpr int descriptors_kept = 16;

// Now plus limit, without overflowing for a limit of centuries.
clock::time_point deadline_after(milliseconds limit) {
    const clock::time_point now = clock::now();
    const auto room = std::chrono::duration_cast<milliseconds>(clock::time_point::max() - now);
    return now + std::min(limit, room);
}

// The commands of one run_all call, at most a window of them at a time.
class fan_out {
public:
    fan_out(event_loop& loop, std::span<const command> commands, int fanout, milliseconds limit, int stop_fd)
        : loop_(loop),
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
        scoped_watch stop(loop_, stop_fd_, POLLIN, [this](short) { interrupt_all(); });
        start_more();
        loop_.run_until([this] { return queued_.empty() && running_.empty(); });
        return std::move(ends_);
    }

private:
    struct child {
        std::size_t index;
        pid_t pid;
        owned_fd pidfd;
        owned_fd input;
        std::string_view unwritten;
        owned_fd output;
        labelled_lines lines;
        event_loop::timer_id timer = 0;
    };

    void start_more() {
        while (running_.size() < window_ && !queued_.empty()) {
            const std::size_t index = queued_.front();
            queued_.pop_front();
            const int error = start(index);
            if (error == 0) continue;
            if (out_of_descriptors(error) && !running_.empty()) {
                // Waits for a slot that a running command frees.
                queued_.push_front(index);
                window_ = running_.size();
                return;
            }
            ends_[index].start_error = error;
        }
    }

    // 0 once the command runs, else the error number of what failed.
    int start(std::size_t index) {
        const command& cmd = commands_[index];
        int input_fds[2] = {-1, -1};
        int output_fds[2] = {-1, -1};
        const auto close_all = [&] {
            for (int fd : {input_fds[0], input_fds[1], output_fds[0], output_fds[1]})
                if (fd != -1) close(fd);
        };
        if ((cmd.input && (pipe2(input_fds, O_CLOEXEC) != 0 || fcntl(input_fds[1], F_SETFL, O_NONBLOCK) != 0)) ||
            (cmd.log && (pipe2(output_fds, O_CLOEXEC) != 0 || fcntl(output_fds[0], F_SETFL, O_NONBLOCK) != 0))) {
            const int error = errno;
            close_all();
            return error;
        }
        pid_t pid;
        const int error = spawn_child(cmd.argv, input_fds[0], output_fds[1], child_group::own_group, pid, {}, nullptr, cmd.env);
        if (error != 0) {
            close_all();
            return error;
        }
        close(input_fds[0]);
        close(output_fds[1]);
        auto running = std::make_unique<child>(
            child{index, pid, owned_fd(open_pidfd(pid)), owned_fd(input_fds[1]), {}, owned_fd(output_fds[0]),
                  labelled_lines(cmd.label)});
        if (!running->pidfd.valid()) {
            // Without its pidfd the child cannot be watched under its limit.
            ends_[index].await_error = errno;
            kill(-pid, SIGKILL);
            while (waitpid(pid, &ends_[index].wait_status, 0) < 0 && errno == EINTR) {
            }
            return 0;
        }
        child& c = *running;
        running_.push_back(std::move(running));
        if (cmd.input) {
            c.unwritten = *cmd.input;
            // An empty pipe takes a node's usual input whole, without a round through the loop.
            feed_input(c);
            if (c.input.valid()) loop_.watch(c.input.get(), POLLOUT, [this, &c](short) { feed_input(c); });
        }
        if (c.output.valid()) loop_.watch(c.output.get(), POLLIN, [this, &c](short) { drain_output(c); });
        loop_.watch(c.pidfd.get(), POLLIN, [this, &c](short) { collect(c); });
        c.timer = loop_.at(deadline_after(limit_), [this, &c] { stop(c, false); });
        return 0;
    }

    // Writes as much of the input as the pipe takes now; closes it once it is
    // all written or the command has stopped reading (its status tells why).
    void feed_input(child& c) {
        while (!c.unwritten.empty()) {
            const ssize_t wrote = write(c.input.get(), c.unwritten.data(), c.unwritten.size());
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0 && errno == EAGAIN) return;
            if (wrote <= 0) break;
            c.unwritten.remove_prefix(static_cast<std::size_t>(wrote));
        }
        loop_.unwatch(c.input.get());
        c.input.reset();
    }

    void drain_output(child& c) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(c.output.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0) break;
            c.lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), *commands_[c.index].log);
        }
        c.lines.finish(*commands_[c.index].log);
        loop_.unwatch(c.output.get());
        c.output.reset();
    }

    // Ends the command: what it started elsewhere first, then its group.
    void stop(child& c, bool interrupted) {
        command_end& end = ends_[c.index];
        if (end.stopped) return;
        end.stopped = true;
        end.interrupted = interrupted;
        const command& cmd = commands_[c.index];
        if (!cmd.end_first.empty()) run_aside(cmd.end_first, cmd);
        signal_child(c, SIGTERM);
        loop_.cancel(c.timer);
        c.timer = loop_.at(clock::now() + KILL_AFTER_STOP, [this, &c] {
            // Nothing is due after this: the pidfd tells when the group's leader is gone.
            ends_[c.index].killed = true;
            signal_child(c, SIGKILL);
        });
    }

    // Its group, and the child itself should it have left the group: it is
    // not collected yet, so its pid is still its own.
    static void signal_child(const child& c, int signal_number) {
        kill(-c.pid, signal_number);
        kill(c.pid, signal_number);
    }

    void interrupt_all() {
        // The stop descriptor stays readable; it has done its work.
        loop_.unwatch(stop_fd_);
        for (const auto& c : running_) stop(*c, true);
        for (std::size_t index : queued_) {
            ends_[index].stopped = ends_[index].interrupted = true;
            ends_[index].start_error = ECANCELED;
        }
        queued_.clear();
    }

    void collect(child& c) {
        command_end& end = ends_[c.index];
        while (waitpid(c.pid, &end.wait_status, 0) < 0) {
            if (errno != EINTR) {
                end.await_error = errno;
                break;
            }
        }
        // What a stopped command started must not outlive it.
        if (end.stopped) kill(-c.pid, SIGKILL);
        if (c.output.valid()) {
            // What is in the pipe now; a process the command left behind may
            // hold it open for ever, and its later output is not waited for.
            drain_output(c);
            if (c.output.valid()) {
                c.lines.finish(*commands_[c.index].log);
                loop_.unwatch(c.output.get());
                c.output.reset();
            }
        }
        loop_.unwatch(c.pidfd.get());
        if (c.input.valid()) loop_.unwatch(c.input.get());
        loop_.cancel(c.timer);
        const command& cmd = commands_[c.index];
        if (end.stopped && !cmd.clean_after.empty()) run_aside(cmd.clean_after, cmd);
        running_.erase(std::find_if(running_.begin(), running_.end(), [&](const auto& p) { return p.get() == &c; }));
        start_more();
    }

    // Runs a helper of cmd to its end (or its own limit) on a loop of its own,
    // its output going where cmd's goes.
    void run_aside(const std::vector<std::string>& argv, const command& cmd) {
        event_loop own;
        const command helper{argv, std::nullopt, cmd.what, cmd.log, cmd.label};
        fan_out(own, {&helper, 1}, 1, KILL_AFTER_STOP * 3, -1).run();
    }

    event_loop& loop_;
    std::span<const command> commands_;
    std::vector<command_end> ends_;
    std::size_t window_;
    milliseconds limit_;
    int stop_fd_;
    std::deque<std::size_t> queued_;
    std::vector<std::unique_ptr<child>> running_;
};

}  // namespace

bool succeeded(const command_end& end) {
    return end.start_error == 0 && end.await_error == 0 && !end.stopped && WIFEXITED(end.wait_status) &&
           WEXITSTATUS(end.wait_status) == 0;
}

command_end runner::run(const command& cmd, milliseconds limit, int stop_fd) {
    return fan_out(loop_, {&cmd, 1}, 1, limit, stop_fd).run()[0];
}

std::vector<command_end> runner::run_all(std::span<const command> commands, int fanout, milliseconds limit,
                                         int stop_fd) {
    return fan_out(loop_, commands, fanout, limit, stop_fd).run();
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int free_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    int open_now = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) ++open_now;
        closedir(fds);
        open_now -= 3;  // ".", ".." and the listing's own
    }
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? 1 << 20 : limit.rlim_cur;
    return static_cast<int>(std::min<rlim_t>(soft, 1 << 20)) - open_now;
}

}  // namespace expdeployd

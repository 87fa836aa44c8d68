#include "deploy/exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "base/owned_fd.hpp"
#include "config/constants.hpp"
#include "deploy/spawn.hpp"
#include "runs/pidfd.hpp"

namespace expdeployd {

namespace {

using clock = event_loop::clock;
using std::chrono::milliseconds;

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

// The commands of one run_all call, at most a window of them at a time, and
// the helpers that end and clean up after those that must be stopped. All
// of them are watched on the daemon's loop, which serves everything else it
// watches meanwhile.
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
        loop_.run_until([this] { return queued_.empty() && running_.empty() && helpers_.empty(); });
        return std::move(ends_);
    }

private:
    struct child {
        const command* cmd;
        command_end* end;
        std::size_t index;             // in commands_; for a helper, of the command it serves
        std::function<void()> then{};  // for a helper: what follows its end
        pid_t pid = 0;
        owned_fd pidfd{};
        owned_fd input{};
        std::string_view unwritten{};
        owned_fd output{};
        labelled_lines lines{""};
        event_loop::timer_id timer = 0;
    };
    // A helper's command and its end, kept until the fan-out is done.
    struct helper_job {
        command cmd;
        command_end end{};
    };

    void start_more() {
        while (running_.size() < window_ && !queued_.empty()) {
            const std::size_t index = queued_.front();
            queued_.pop_front();
            const int error = start(commands_[index], ends_[index], index, limit_, nullptr);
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

    // Starts cmd under limit, one of the fan-out's commands or, when helper
    // is given, a helper that calls it once it has ended. 0 once it runs (or
    // has been ended already), else the error number of what failed.
    int start(const command& cmd, command_end& end, std::size_t index, milliseconds limit,
              std::function<void()>* helper) {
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
        auto running = std::make_unique<child>(child{&cmd, &end, index});
        running->pid = pid;
        running->pidfd.reset(open_pidfd(pid));
        running->input.reset(input_fds[1]);
        running->output.reset(output_fds[0]);
        running->lines = labelled_lines(cmd.label);
        if (helper != nullptr) running->then = std::move(*helper);
        if (!running->pidfd.valid()) {
            // Without its pidfd the child cannot be watched under its limit.
            end.await_error = errno;
            kill(-pid, SIGKILL);
            while (waitpid(pid, &end.wait_status, 0) < 0 && errno == EINTR) {
            }
            if (running->then) running->then();
            return 0;
        }
        child& c = *running;
        (helper != nullptr ? helpers_ : running_).push_back(std::move(running));
        if (cmd.input) {
            c.unwritten = *cmd.input;
            // An empty pipe takes a node's usual input whole, without a round through the loop.
            feed_input(c);
            if (c.input.valid()) loop_.watch(c.input.get(), POLLOUT, [this, &c](short) { feed_input(c); });
        }
        if (c.output.valid()) loop_.watch(c.output.get(), POLLIN, [this, &c](short) { drain_output(c); });
        loop_.watch(c.pidfd.get(), POLLIN, [this, &c](short) { collect(c); });
        c.timer = loop_.at(deadline_after(limit), [this, &c] { stop(c, false); });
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
            c.lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), *c.cmd->log);
        }
        c.lines.finish(*c.cmd->log);
        loop_.unwatch(c.output.get());
        c.output.reset();
    }

    // Ends the command: what it started elsewhere first, then its group.
    void stop(child& c, bool interrupted) {
        command_end& end = *c.end;
        if (end.stopped) return;
        end.stopped = true;
        end.interrupted = interrupted;
        loop_.cancel(c.timer);
        c.timer = 0;
        if (c.then || c.cmd->end_first.empty()) {
            terminate(c);
            return;
        }
        ending_first_.insert(c.index);
        run_aside(c.cmd->end_first, *c.cmd, c.index, [this, index = c.index] {
            ending_first_.erase(index);
            if (child* still = running_child(index)) {
                terminate(*still);
            } else if (clean_due_.erase(index) != 0) {
                run_aside(commands_[index].clean_after, commands_[index], index, {});
            }
        });
    }

    void terminate(child& c) {
        signal_child(c, SIGTERM);
        loop_.cancel(c.timer);
        c.timer = loop_.at(clock::now() + KILL_AFTER_STOP, [this, &c] {
            // Nothing is due after this: the pidfd tells when the group's leader is gone.
            c.end->killed = true;
            signal_child(c, SIGKILL);
        });
    }

    // Its group, and the child itself should it have left the group: it is
    // not collected yet, so its pid is still its own.
    static void signal_child(const child& c, int signal_number) {
        kill(-c.pid, signal_number);
        kill(c.pid, signal_number);
    }

    child* running_child(std::size_t index) {
        for (const auto& c : running_)
            if (c->index == index) return c.get();
        return nullptr;
    }

    void interrupt_all() {
        // The stop descriptor stays readable; it has done its work. Helpers
        // under way go on: they end what was stopped.
        loop_.unwatch(stop_fd_);
        for (const auto& c : running_) stop(*c, true);
        for (std::size_t index : queued_) {
            ends_[index].stopped = ends_[index].interrupted = true;
            ends_[index].start_error = ECANCELED;
        }
        queued_.clear();
    }

    void collect(child& c) {
        command_end& end = *c.end;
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
                c.lines.finish(*c.cmd->log);
                loop_.unwatch(c.output.get());
                c.output.reset();
            }
        }
        loop_.unwatch(c.pidfd.get());
        if (c.input.valid()) loop_.unwatch(c.input.get());
        loop_.cancel(c.timer);
        if (c.then) {
            const std::function<void()> then = std::move(c.then);
            forget(helpers_, c);
            then();
            return;
        }
        const command& cmd = *c.cmd;
        const std::size_t index = c.index;
        forget(running_, c);
        if (end.stopped && !cmd.clean_after.empty()) {
            // After the engine's own end of it, when that still runs.
            if (ending_first_.count(index) != 0) {
                clean_due_.insert(index);
            } else {
                run_aside(cmd.clean_after, cmd, index, {});
            }
        }
        start_more();
    }

    static void forget(std::vector<std::unique_ptr<child>>& children, const child& c) {
        children.erase(std::find_if(children.begin(), children.end(), [&](const auto& p) { return p.get() == &c; }));
    }

    // Starts a helper of cmd under its own limit, its output going where
    // cmd's goes; then runs once it has ended, or at once when it cannot start.
    void run_aside(const std::vector<std::string>& argv, const command& cmd, std::size_t index,
                   std::function<void()> then) {
        helper_job& job = helper_jobs_.emplace_back(helper_job{{argv, std::nullopt, cmd.what, cmd.log, cmd.label}});
        std::function<void()> after = then ? std::move(then) : [] {};
        if (start(job.cmd, job.end, index, KILL_AFTER_STOP * 3, &after) != 0) after();
    }

    event_loop& loop_;
    std::span<const command> commands_;
    std::vector<command_end> ends_;
    std::size_t window_;
    milliseconds limit_;
    int stop_fd_;
    std::deque<std::size_t> queued_;
    std::vector<std::unique_ptr<child>> running_;
    std::vector<std::unique_ptr<child>> helpers_;
    std::deque<helper_job> helper_jobs_;
    // Commands whose end_first helper runs, and those of them that ended
    // meanwhile and wait for it before their clean_after.
    std::set<std::size_t> ending_first_;
    std::set<std::size_t> clean_due_;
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

#include "keeper/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/fd_io.hpp"
#include "base/log_line.hpp"
#include "base/owned_fd.hpp"
#include "base/plural.hpp"
#include "base/proc_stat.hpp"
#include "base/process_tree.hpp"
#include "base/report.hpp"
#include "runs/log_sink.hpp"
#include "runs/spawn.hpp"

namespace expdeployd {

namespace {

using clock = std::chrono::steady_clock;

std::int64_t wall_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Sends signal to every process of the run; how many there were.
int signal_run(int signal_number) {
    // The keeper is the root of the search and so is not signalled itself. The listing is a
    // snapshot: a process forked after it is missed here, which is one reason kill_remaining
    // repeats. The count is of processes found, whether or not kill succeeded.
    const std::vector<pid_t> run = descendants_of(getpid(), list_processes());
    for (pid_t pid : run) kill(pid, signal_number);
    return static_cast<int>(run.size());
}

// Puts text in the end reports' folder under name, whole or not at all.
bool leave_file(const std::string& name, const std::string& text) {
    // Written under a temporary name and renamed, so a reader that looks for name sees nothing or
    // the whole text. O_TRUNC lets a part left by an earlier attempt be overwritten.
    const std::string temporary = "." + name + ".part";
    const owned_fd fd(openat(KEEPER_END_DIR_FD, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    // The data is synced before the rename, so a crash cannot leave the final name on a file whose
    // content never reached the disk.
    if (!fd.valid() || !write_all(fd.get(), text) || fsync(fd.get()) != 0 ||
        renameat(KEEPER_END_DIR_FD, temporary.c_str(), KEEPER_END_DIR_FD, name.c_str()) != 0)
        return false;
    // Makes the rename itself lasting. Its result is not checked, as the file is already in place
    // under its name.
    fsync(KEEPER_END_DIR_FD);
    return true;
}

void write_end_report(const keeper_request& request, const run_end_report& end) {
    // An empty name means that no report is wanted.
    if (request.end_name.empty()) return;
    if (leave_file(request.end_name, format_end_report(end))) return;
    report(severity::error, "expdeployd-keeper: " + request.what + ": cannot leave its end report: " +
                                std::strerror(errno));
}

class keeper {
public:
    explicit keeper(const keeper_request& request)
        : request_(request),
          sink_(request.log ? KEEPER_LOG_FD : -1, request.log_path, request.log_limit, [this](const std::string& line) {
              report(severity::error, "expdeployd-keeper: " + request_.what + ": " + line);
          }),
          lines_("") {
        sink_.carry_on_from(request.log_full, request.log_failed);
    }

    int run() {
        // First of all: whatever the keeper starts is then in the run's cgroup too.
        if (request_.cgroup && !enter_cgroup()) return fail("cannot enter its cgroup", errno);
        sigset_t handled;
        sigemptyset(&handled);
        // Blocked already when the daemon starts the keeper; so again when it is started by hand.
        for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, s);
        sigprocmask(SIG_BLOCK, &handled, nullptr);
        signals_.reset(signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
        // Whatever the run leaves behind when its parent goes stays a descendant.
        prctl(PR_SET_CHILD_SUBREAPER, 1);

        if (request_.await_go && !go_given()) {
            // The daemon ended before it recorded this run: it must not start.
            run_end_report never{};
            never.ended_ns = wall_ns();
            never.not_started = true;
            write_end_report(request_, never);
            return 0;
        }
        int pipe_fds[2] = {-1, -1};
        if (request_.log && pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("cannot make its output pipe", errno);
        int report_fds[2] = {-1, -1};
        if (request_.host_report && pipe2(report_fds, O_CLOEXEC) != 0) {
            if (pipe_fds[0] != -1) close(pipe_fds[0]);
            if (pipe_fds[1] != -1) close(pipe_fds[1]);
            return fail("cannot make its host report pipe", errno);
        }
        host_report_.reset(report_fds[0]);
        owned_fd report_write(report_fds[1]);
        std::vector<int> pass;
        if (report_write.valid()) pass.push_back(report_write.get());
        const int error =
            spawn_child(request_.argv, -1, pipe_fds[1], child_group::own_group, main_, pass, nullptr, request_.env);
        if (pipe_fds[1] != -1) close(pipe_fds[1]);
        report_write.reset();
        output_.reset(pipe_fds[0]);
        if (error != 0) return fail("cannot start " + request_.argv[0], error);
        if (output_.valid()) fcntl(output_.get(), F_SETFL, O_NONBLOCK);
        if (host_report_.valid()) fcntl(host_report_.get(), F_SETFL, O_NONBLOCK);

        while (!children_gone_) wait_once();
        drain_output();
        drain_host_report();
        lines_.finish(sink_);
        // The run ends with the last of its processes, which may outlive the command.
        run_end_report end{main_status_, wall_ns(), end_requested_, signalled_};
        end.log_full = sink_.limit_reached();
        end.log_failed = sink_.failed();
        if (request_.host_report) {
            end.host_report = std::move(host_report_bytes_);
            end.host_report_cut = host_report_cut_;
        }
        write_end_report(request_, end);
        return main_status_;
    }

private:
    static bool enter_cgroup() {
        const owned_fd procs(openat(KEEPER_CGROUP_FD, "cgroup.procs", O_WRONLY | O_CLOEXEC));
        const bool entered = procs.valid() && write_all(procs.get(), "0");
        const int error = errno;
        close(KEEPER_CGROUP_FD);
        errno = error;
        return entered;
    }

    // Waits for the daemon's go: a byte, or the pipe's end without one.
    static bool go_given() {
        char byte = 0;
        for (;;) {
            const ssize_t got = read(KEEPER_GO_FD, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            close(KEEPER_GO_FD);
            // One byte read is the go. A result of 0 means that the other end closed without
            // giving it, and an error counts as no go too.
            return got == 1;
        }
    }

    int fail(const std::string& what, int error) {
        const std::string line = what + ": " + std::strerror(error);
        report(severity::error, "expdeployd-keeper: " + request_.what + ": " + line);
        sink_.note(log_line(line));
        run_end_report failed{};
        // The wait status of a command that exited with 127: the exit code sits in the second
        // byte, so 127 << 8 is 32512 and WEXITSTATUS gives 127 back.
        failed.wait_status = 127 << 8;
        failed.ended_ns = wall_ns();
        failed.log_full = sink_.limit_reached();
        failed.log_failed = sink_.failed();
        write_end_report(request_, failed);
        return -1;
    }

    void wait_once() {
        pollfd fds[3] = {{signals_.get(), POLLIN, 0}, {output_.get(), POLLIN, 0}, {host_report_.get(), POLLIN, 0}};
        int timeout = -1;
        if (next_signal_at_ != clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_signal_at_ - clock::now()).count();
            timeout = static_cast<int>(left < 0 ? 0 : left);
        }
        // A descriptor that is no longer valid (-1) is one poll passes over.
        poll(fds, 3, timeout);
        if (output_.valid() && fds[1].revents != 0) drain_output();
        if (host_report_.valid() && fds[2].revents != 0) drain_host_report();
        for (signalfd_siginfo info{}; read(signals_.get(), &info, sizeof info) == sizeof info;) {
            // A hang-up is nobody's request to end the run: the keeper has no terminal.
            if (info.ssi_signo != SIGCHLD && info.ssi_signo != SIGHUP) begin_end();
        }
        reap();
        if (clock::now() >= next_signal_at_) kill_remaining();
    }

    void drain_output() {
        char buffer[65536];
        while (output_.valid()) {
            const ssize_t got = read(output_.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0) {
                // Dropping the pipe at its end takes it out of the poll, which would otherwise
                // return at once each time while the run goes on without output.
                output_.reset();
                return;
            }
            lines_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), sink_);
        }
    }

    // Keeps up to HOST_REPORT_LIMIT bytes of the report; what comes after is
    // read and dropped, so that the writer never blocks on a full pipe.
    void drain_host_report() {
        char buffer[65536];
        while (host_report_.valid()) {
            const ssize_t got = read(host_report_.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            if (got <= 0) {
                host_report_.reset();
                return;
            }
            const std::size_t room = HOST_REPORT_LIMIT - host_report_bytes_.size();
            const auto size = static_cast<std::size_t>(got);
            host_report_bytes_.append(buffer, size < room ? size : room);
            host_report_cut_ = host_report_cut_ || size > room;
        }
    }

    void reap() {
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid > 0) {
                if (pid == main_) {
                    main_status_ = status;
                    // Cleared because the pid is free for reuse once reaped; a later descendant
                    // with the same pid must not overwrite the command's status.
                    main_ = 0;
                }
                continue;
            }
            if (pid < 0 && errno == EINTR) continue;
            // ECHILD: no process of the run is left.
            children_gone_ = pid < 0;
            return;
        }
    }

    void begin_end() {
        if (end_requested_) return;
        end_requested_ = true;
        const int count = signal_run(SIGTERM);
        signalled_ += count;
        sink_.note(log_line("ending the run: SIGTERM to its " + counted(count, "process", "processes")));
        next_signal_at_ = clock::now() + request_.kill_after;
    }

    // Once the run had its time to end on SIGTERM; again each second while
    // anything of it is left.
    void kill_remaining() {
        const int count = signal_run(SIGKILL);
        if (count > 0 && !killed_)
            sink_.note(log_line("SIGKILL to " + counted(count, "process", "processes") + " of the run still there " +
                                std::to_string(request_.kill_after.count()) + " s after SIGTERM"));
        killed_ = killed_ || count > 0;
        next_signal_at_ = clock::now() + std::chrono::seconds(1);
    }

    const keeper_request& request_;
    log_sink sink_;
    labelled_lines lines_;
    owned_fd signals_;
    owned_fd output_;
    owned_fd host_report_;
    std::string host_report_bytes_;
    bool host_report_cut_ = false;
    pid_t main_ = 0;
    // A wait status as waitpid gives it, not an exit code: an exit with 3 is stored as 768.
    int main_status_ = 0;
    bool children_gone_ = false;
    bool end_requested_ = false;
    bool killed_ = false;
    int signalled_ = 0;
    // The maximum means that no SIGKILL is planned, and wait_once then waits without a limit.
    clock::time_point next_signal_at_ = clock::time_point::max();
};

}  // namespace

int keep_run(const keeper_request& request) { return keeper(request).run(); }

void exit_like(int wait_status) {
    if (!WIFSIGNALED(wait_status)) std::_Exit(WEXITSTATUS(wait_status));
    // No core of the keeper for a run whose command dumped one.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const int signal_number = WTERMSIG(wait_status);
    // The signal must have its default action and be unblocked, or raise would not end the
    // process: main ignores SIGPIPE, and run blocks SIGTERM and others.
    std::signal(signal_number, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal_number);
    sigprocmask(SIG_UNBLOCK, &just, nullptr);
    raise(signal_number);
    // Reached only if the signal did not end the process; SIGTERM, 15, then gives 143, as shells
    // report it.
    std::_Exit(128 + signal_number);
}

}  // namespace expdeployd

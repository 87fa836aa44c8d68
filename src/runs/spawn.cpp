#include "runs/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "base/owned_fd.hpp"

extern char** environ;

namespace expdeployd {

namespace {

// The strings as the null-ended array of pointers that exec takes.
std::vector<char*> pointers_to(std::span<const std::string> strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// What the child does between fork and exec; only async-signal-safe calls,
// as the child of a daemon that may hold locks in other threads' libraries.
// Returns only when a step failed, with its error number.
int become(const std::vector<char*>& args, char* const* environment, int stdin_fd, int output_fd,
           child_group group, const std::vector<int>& sources, const sigset_t& mask) {
    // A child in a group of its own is out of reach of a Ctrl-C at the
    // daemon's terminal, and the whole group can be stopped at its limit.
    // A session of its own also keeps a playbook from the terminal's hang-up.
    if ((group == child_group::own_session ? setsid() : setpgid(0, 0)) < 0) return errno;
    // Every signal is blocked since the fork: one sent to the daemon's group
    // before the line above is pending here, and ignoring it drops it. Then
    // every signal takes its default action.
    struct sigaction ignore {}, fallback {};
    ignore.sa_handler = SIG_IGN;
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sigaction(sig, &ignore, nullptr);
        sigaction(sig, &fallback, nullptr);
    }
    if (stdin_fd != -1 && dup2(stdin_fd, STDIN_FILENO) < 0) return errno;
    if (output_fd != -1)
        for (int target : {STDOUT_FILENO, STDERR_FILENO})
            if (dup2(output_fd, target) < 0) return errno;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (dup2(sources[i], 3 + static_cast<int>(i)) < 0) return errno;
    if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) return errno;
    execvpe(args[0], args.data(), environment);
    return errno;
}

}  // namespace

int spawn_child(const std::vector<std::string>& argv, int stdin_fd, int output_fd, child_group group,
                pid_t& pid, std::span<const int> pass_fds, const sigset_t* blocked,
                std::span<const std::string> environment) {
    const std::vector<char*> args = pointers_to(argv);
    const std::vector<char*> given_environment = pointers_to(environment);
    char* const* const child_environment = environment.empty() ? environ : given_environment.data();

    // Each passed descriptor is first copied above the numbers it is passed
    // as, so that one copy never lands on another's source.
    std::vector<owned_fd> high;
    std::vector<int> sources;
    for (int fd : pass_fds) {
        high.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(pass_fds.size())));
        if (!high.back().valid()) return errno;
        sources.push_back(high.back().get());
    }
    sigset_t mask;
    sigemptyset(&mask);
    if (blocked != nullptr) mask = *blocked;
    // The child tells through this pipe why it could not exec; it closes
    // unread once exec has worked.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    const owned_fd report_read(report[0]);
    owned_fd report_write(report[1]);
    sigset_t all, before;
    sigfillset(&all);
    if (const int error = pthread_sigmask(SIG_SETMASK, &all, &before)) return error;
    // What the daemon has printed comes out before anything the child writes.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        int error = become(args, child_environment, stdin_fd, output_fd, group, sources, mask);
        [[maybe_unused]] const ssize_t told = write(report_write.get(), &error, sizeof error);
        _exit(127);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    report_write.reset();
    if (child < 0) return fork_error;
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error != 0 ? error : ENOEXEC;
    }
    pid = child;
    return 0;
}

}  // namespace expdeployd

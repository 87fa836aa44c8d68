#include "deploy/exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

extern char** environ;

namespace expdeployd {

namespace {

// What each running background command is, for the report when it ends.
std::unordered_map<pid_t, std::string>& background_commands() {
    static std::unordered_map<pid_t, std::string> commands;
    return commands;
}

void report_end(const std::string& what, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "expdeployd: %s ended with status %d\n", what.c_str(),
                     WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "expdeployd: %s ended by signal %d (%s)\n", what.c_str(),
                     WTERMSIG(status), strsignal(WTERMSIG(status)));
    }
}

// Starts cmd with every signal at its default action; stdin_fd, when not -1,
// becomes its standard input. Answers 0 or the error number.
int spawn(const command& cmd, int stdin_fd, pid_t& pid) {
    std::vector<char*> argv;
    argv.reserve(cmd.argv.size() + 1);
    for (const std::string& arg : cmd.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (stdin_fd != -1) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);

    // Anything still buffered would otherwise be written again by the child.
    std::fflush(nullptr);
    const int error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0)
        std::fprintf(stderr, "expdeployd: %s: cannot start %s: %s\n", cmd.what.c_str(),
                     argv[0], std::strerror(error));
    return error;
}

}  // namespace

int exec_prog(const command& cmd) {
    int pipe_fds[2] = {-1, -1};
    if (cmd.input && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "expdeployd: %s: cannot create a pipe: %s\n", cmd.what.c_str(),
                     std::strerror(errno));
        return 1;
    }
    pid_t pid;
    const int error = spawn(cmd, pipe_fds[0], pid);
    if (pipe_fds[0] != -1) close(pipe_fds[0]);
    if (error != 0) {
        if (pipe_fds[1] != -1) close(pipe_fds[1]);
        return 1;
    }
    if (cmd.input) {
        // A command that leaves without reading its input is reported by its status.
        write_all(pipe_fds[1], *cmd.input);
        close(pipe_fds[1]);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "expdeployd: %s: cannot await its end: %s\n", cmd.what.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    report_end(cmd.what, status);
    return 0;
}

void exec_prog_background(const command& cmd) {
    pid_t pid;
    if (spawn(cmd, -1, pid) == 0) background_commands().emplace(pid, cmd.what);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t wrote = write(fd, data.data(), data.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = ENOSPC;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

void reap_children() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto& commands = background_commands();
        const auto found = commands.find(pid);
        if (found == commands.end()) continue;
        report_end(found->second, status);
        commands.erase(found);
    }
}

}  // namespace expdeployd

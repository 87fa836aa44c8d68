#include "deploy/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/owned_fd.hpp"

extern char** environ;

namespace expdeployd {

namespace {

class spawn_setup {
public:
    spawn_setup() {
        attr_error_ = posix_spawnattr_init(&attr_);
        actions_error_ = posix_spawn_file_actions_init(&actions_);
    }
    ~spawn_setup() {
        if (attr_error_ == 0) posix_spawnattr_destroy(&attr_);
        if (actions_error_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;

    // 0 or the error number of the first call that failed.
    int prepare(int stdin_fd, int output_fd, child_group group, std::span<const int> pass_fds,
                const sigset_t* blocked) {
        if (attr_error_ != 0) return attr_error_;
        if (actions_error_ != 0) return actions_error_;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        // A child in a group of its own is out of reach of a Ctrl-C at the
        // daemon's terminal, and the whole group can be stopped at its limit.
        // A session of its own also keeps a playbook from the terminal's hang-up.
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        flags |= group == child_group::own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
        if (int error = posix_spawnattr_setsigmask(&attr_, blocked != nullptr ? blocked : &none)) return error;
        if (int error = posix_spawnattr_setsigdefault(&attr_, &all)) return error;
        if (group == child_group::own_group)
            if (int error = posix_spawnattr_setpgroup(&attr_, 0)) return error;
        if (int error = posix_spawnattr_setflags(&attr_, flags)) return error;
        if (stdin_fd != -1)
            if (int error = posix_spawn_file_actions_adddup2(&actions_, stdin_fd, STDIN_FILENO))
                return error;
        if (output_fd != -1)
            for (int target : {STDOUT_FILENO, STDERR_FILENO})
                if (int error = posix_spawn_file_actions_adddup2(&actions_, output_fd, target)) return error;
        for (std::size_t i = 0; i < pass_fds.size(); ++i)
            if (int error = posix_spawn_file_actions_adddup2(&actions_, pass_fds[i], 3 + static_cast<int>(i)))
                return error;
        return 0;
    }

    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    int attr_error_;
    int actions_error_;
};

// The strings as the null-ended array of pointers that exec takes.
std::vector<char*> pointers_to(std::span<const std::string> strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

int spawn_child(const std::vector<std::string>& argv, int stdin_fd, int output_fd, child_group group,
                pid_t& pid, std::span<const int> pass_fds, const sigset_t* blocked,
                std::span<const std::string> environment) {
    const std::vector<char*> args = pointers_to(argv);
    const std::vector<char*> given_environment = pointers_to(environment);

    // Each passed descriptor is first copied above the numbers it is passed
    // as, so that one copy never lands on another's source.
    std::vector<owned_fd> high;
    std::vector<int> sources;
    for (int fd : pass_fds) {
        high.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(pass_fds.size())));
        if (!high.back().valid()) return errno;
        sources.push_back(high.back().get());
    }
    spawn_setup setup;
    if (const int error = setup.prepare(stdin_fd, output_fd, group, sources, blocked)) return error;
    // What the daemon has printed comes out before anything the child writes.
    std::fflush(nullptr);
    return posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(),
                        environment.empty() ? environ : given_environment.data());
}

}  // namespace expdeployd

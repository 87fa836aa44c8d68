// The built expcheck, run as a process by the tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.hpp"

extern char** environ;

namespace testing_support {

struct run_result {
    int status = -1;  // the exit status, 128 + the signal for one that was killed
    std::string out, err;
};

// Runs expcheck with args, its output collected in files, with no daemon's
// record, run folder or node list unless args name them. One that has not
// ended after 20 s hangs, which no case expects: it is killed, and its status
// tells so (128 + SIGKILL).
inline run_result run_expcheck(const std::vector<std::string>& args) {
    scratch_dir dir;
    const std::string out_path = (dir.path() / "out").string(), err_path = (dir.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Neither the record, the run folder nor the node list of a daemon on
    // this machine: a case that wants them names its own after these.
    std::vector<std::string> words{EXPCHECK_PATH, "--state-dir", (dir.path() / "state").string(), "--run-dir",
                                   (dir.path() / "run").string(), "--nodes-file", (dir.path() / "nodes").string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    run_result result;
    if (posix_spawn(&pid, EXPCHECK_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == 2000) kill(pid, SIGKILL);
            usleep(10000);
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_whole(out_path);
    result.err = read_whole(err_path);
    return result;
}

}  // namespace testing_support

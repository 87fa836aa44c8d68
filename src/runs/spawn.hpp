// Process creation for the run set.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

namespace expdeployd {

enum class child_group { own_group, own_session };

// Starts argv[0], found on PATH, with an empty signal mask (or blocked, when
// given), every signal at its default action and, unless stdin_fd is -1,
// stdin_fd as its standard input; unless output_fd is -1, output_fd as its
// standard output and standard error; pass_fds[i], when given, as its
// descriptor 3 + i; environment ("NAME=value" each), when not empty, as its
// whole environment instead of the calling process's. Answers 0 with pid
// set, or the error number.
int spawn_child(const std::vector<std::string>& argv, int stdin_fd, int output_fd, child_group group,
                pid_t& pid, std::span<const int> pass_fds = {}, const sigset_t* blocked = nullptr,
                std::span<const std::string> environment = {});

}  // namespace expdeployd

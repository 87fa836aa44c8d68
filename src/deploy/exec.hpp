// The command runner: starts outside programs from argument vectors, never
// through a shell of the daemon's own.
#pragma once

#include <string_view>

#include "deploy/commands.hpp"

namespace expdeployd {

// Runs the command and waits until it has ended, feeding it cmd.input when
// given. Reports on standard error when it cannot start or ends with a failure.
// 1 when no process could be created (or its end awaited), else 0.
int exec_prog(const command& cmd);

// Starts the command in a child process and returns at once. Reports on
// standard error when it cannot start; its end is collected by reap_children.
void exec_prog_background(const command& cmd);

// Writes all of data to fd, resuming after interruptions. False, with errno
// set, when the write stops early (the reader has gone, the disk is full).
bool write_all(int fd, std::string_view data);

// Collects every background command that has ended, without blocking, and
// reports those that failed.
void reap_children();

}  // namespace expdeployd

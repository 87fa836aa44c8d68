// Processes reached through pidfds: a descriptor that names one process for
// as long as it is open, whatever the kernel later does with its pid.
#pragma once

#include <sys/types.h>

namespace expdeployd {

// A pidfd of the process pid, readable once it has ended; -1 with errno set
// when none can be opened.
int open_pidfd(pid_t pid);

// Sends signal_number to the process pidfd names; 0, or -1 with errno set.
int signal_pidfd(int pidfd, int signal_number);

}  // namespace expdeployd

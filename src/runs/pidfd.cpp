#include "runs/pidfd.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace expdeployd {

// Through syscall: glibc's own declarations lack C linkage in some versions.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int signal_pidfd(int pidfd, int signal_number) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

}  // namespace expdeployd

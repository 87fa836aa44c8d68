#include "watcher/stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include "base/journal.hpp"
#include "base/report.hpp"

namespace expdeployd {

namespace {

volatile sig_atomic_t requested_by = 0;
int wake_fds[2] = {-1, -1};

const char* name_of(int signal_number) {
    return signal_number == SIGTERM ? "SIGTERM" : signal_number == SIGINT ? "SIGINT" : "SIGHUP";
}

// The line each stop signal writes, built before any signal can come: the
// handler itself may only write it.
std::string begin_lines[3];

std::string& begin_line(int signal_number) {
    return begin_lines[signal_number == SIGTERM ? 0 : signal_number == SIGINT ? 1 : 2];
}

void on_stop_signal(int signal_number) {
    if (requested_by != 0) return;
    const int saved_errno = errno;
    requested_by = signal_number;
    const std::string& line = begin_line(signal_number);
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nothing else can be done from a handler.
    }
    if (wake_fds[1] != -1 && write(wake_fds[1], "", 1) < 0) {
        // The flag alone still ends the next wait.
    }
    errno = saved_errno;
}

}  // namespace

void install_stop_handlers() {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        begin_line(signal_number) = report_line(
            severity::warning,
            std::string("expdeployd: ") + name_of(signal_number) +
                " received: stopping once the experiment in progress is finished",
            stderr_is_journal());
    if (wake_fds[0] == -1 && pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds[0] = wake_fds[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigfillset(&action.sa_mask);
    // No SA_RESTART: a wait for a child or a sleep returns to look at the flag.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool stop_requested() { return requested_by != 0; }

const char* stop_signal_name() { return requested_by == 0 ? "" : name_of(requested_by); }

int stop_fd() { return wake_fds[0]; }

}  // namespace expdeployd

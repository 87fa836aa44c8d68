#include "daemon/stop.hpp"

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
volatile sig_atomic_t urgent = 0;
int wake_fds[2] = {-1, -1};
int urgent_fds[2] = {-1, -1};

const char* name_of(int signal_number) {
    return signal_number == SIGTERM ? "SIGTERM" : signal_number == SIGINT ? "SIGINT" : "SIGHUP";
}

int slot(int signal_number) { return signal_number == SIGTERM ? 0 : signal_number == SIGINT ? 1 : 2; }

// The lines the stop signals write, built before any signal can come: the
// handler itself may only write them.
std::string begin_lines[3];
std::string urgent_lines[3];

void say(const std::string& line) {
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nothing else can be done from a handler.
    }
}

void wake(int fd) {
    if (fd != -1 && write(fd, "", 1) < 0) {
        // The flag alone still ends the next wait.
    }
}

void on_stop_signal(int signal_number) {
    const int saved_errno = errno;
    if (requested_by == 0) {
        requested_by = signal_number;
        say(begin_lines[slot(signal_number)]);
        wake(wake_fds[1]);
    } else if (urgent == 0 && signal_number != SIGHUP) {
        // A hang-up is not asked for twice: a terminal that goes sends it to
        // everything at once.
        urgent = 1;
        say(urgent_lines[slot(signal_number)]);
        wake(urgent_fds[1]);
    }
    errno = saved_errno;
}

}  // namespace

void install_stop_handlers() {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        begin_lines[slot(signal_number)] = report_line(
            severity::warning,
            std::string("expdeployd: ") + name_of(signal_number) +
                " received: stopping once the experiment in progress is finished",
            stderr_is_journal());
        urgent_lines[slot(signal_number)] = report_line(
            severity::warning,
            std::string("expdeployd: second ") + name_of(signal_number) +
                " received: stopping the pushes in progress now; nothing more is deployed or marked started",
            stderr_is_journal());
    }
    if (wake_fds[0] == -1 && pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds[0] = wake_fds[1] = -1;
    if (urgent_fds[0] == -1 && pipe2(urgent_fds, O_CLOEXEC | O_NONBLOCK) != 0) urgent_fds[0] = urgent_fds[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigfillset(&action.sa_mask);
    // No SA_RESTART: a wait for a child or a sleep returns to look at the flag.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool stop_requested() { return requested_by != 0; }

const char* stop_signal_name() { return requested_by == 0 ? "" : name_of(requested_by); }

int stop_fd() { return wake_fds[0]; }

int urgent_stop_fd() { return urgent_fds[0]; }

}  // namespace expdeployd

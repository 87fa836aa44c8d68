// Safe stops: SIGTERM, SIGINT and SIGHUP ask the daemon to finish the
// experiment in progress and then exit with status 0. A second SIGTERM or
// SIGINT makes the stop urgent: pushes in progress are stopped at once and
// nothing more is deployed or renamed.
#pragma once

namespace expdeployd {

// Installs the handlers of the stop signals. The first stop signal writes one
// line on standard error saying that the stop has begun, an urgent one another.
void install_stop_handlers();

// True once a stop signal has arrived.
bool stop_requested();

// "SIGTERM", "SIGINT" or "SIGHUP": the signal that asked for the stop ("" before one).
const char* stop_signal_name();

// Descriptors that become readable once a stop, or an urgent stop, has been
// asked for, so that a wait can end on them without missing a signal that
// came just before. -1 before the handlers are installed.
int stop_fd();
int urgent_stop_fd();

}  // namespace expdeployd

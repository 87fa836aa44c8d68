// Safe stops: SIGTERM, SIGINT and SIGHUP ask the daemon to finish the
// experiment in progress and then exit with status 0.
#pragma once

namespace expdeployd {

// Installs the handlers of the stop signals. The first stop signal writes one
// line on standard error saying that the stop has begun.
void install_stop_handlers();

// True once a stop signal has arrived.
bool stop_requested();

// "SIGTERM", "SIGINT" or "SIGHUP": the signal that asked for the stop ("" before one).
const char* stop_signal_name();

// A descriptor that becomes readable once a stop has been asked for, so that
// a wait can end on it without missing a signal that came just before.
int stop_fd();

}  // namespace expdeployd

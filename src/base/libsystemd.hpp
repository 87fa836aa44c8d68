// The daemon's calls into libsystemd, for use_systemd. Only the daemon links
// this, and only a build that found libsystemd makes real calls of it.
#pragma once

#include "base/service.hpp"

namespace expdeployd {

// libsystemd's sd_notify, sd_watchdog_enabled and sd_journal_sendv; all
// null in a build without libsystemd.
systemd_calls libsystemd_calls();

}  // namespace expdeployd

#include "base/libsystemd.hpp"

#ifdef EXPDEPLOYD_HAVE_LIBSYSTEMD
// Read by sd-journal.h: the entries carry no CODE_FILE, CODE_LINE or CODE_FUNC of this file.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#endif

namespace expdeployd {

systemd_calls libsystemd_calls() {
#ifdef EXPDEPLOYD_HAVE_LIBSYSTEMD
    return {sd_notify, sd_watchdog_enabled, sd_journal_sendv};
#else
    return {};
#endif
}

}  // namespace expdeployd

/*
 * Passes notices and journal entries on through a table of function pointers that use_systemd
 * fills. Until then the pointers are null, and the functions answer false or nothing instead of
 * calling through them. NOTIFY_SOCKET is read again on every check, while the table stays as last
 * installed.
 */
#include "base/service.hpp"

#include <cstdlib>

namespace expdeployd {

namespace {

systemd_calls installed;

}  // namespace

void use_systemd(const systemd_calls& calls) { installed = calls; }

bool service_listens() {
    const char* const socket = std::getenv("NOTIFY_SOCKET");
    return installed.notify != nullptr && socket != nullptr && *socket != '\0';
}

bool notify_service(std::string_view state) {
    if (!service_listens()) return false;
    // The environment stays: every later notice reads NOTIFY_SOCKET again.
    return installed.notify(0, std::string(state).c_str()) > 0;
}

std::optional<std::chrono::microseconds> watchdog_interval() {
    std::uint64_t usec = 0;
    // An interval is given only when notices can be sent too, since the keep-alive itself is a
    // notice.
    if (!service_listens() || installed.watchdog_enabled == nullptr || installed.watchdog_enabled(0, &usec) <= 0 ||
        usec == 0)
        return std::nullopt;
    return std::chrono::microseconds(usec);
}

bool send_to_journal(const std::vector<std::string>& fields) {
    if (installed.journal_sendv == nullptr || fields.empty()) return false;
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    // The parts point into the caller's strings without copying them, so the strings must stay
    // unchanged until the send returns. The cast is needed because iovec has no const pointer.
    for (const std::string& field : fields)
        parts.push_back({const_cast<char*>(field.data()), field.size()});
    return installed.journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

}  // namespace expdeployd

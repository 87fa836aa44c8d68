/*
 * Puts recorded results into words, working on the values alone and keeping no state.
 * playbook_end_text joins the way a playbook ended with its wait status, and hosts_text gathers
 * what went wrong on single hosts into one string, cutting long messages through shortened.
 */
#include "record/playbook_end_text.hpp"

#include "base/log_line.hpp"

namespace expdeployd {

std::string playbook_end_text(playbook_end_kind how, const std::optional<int>& wait_status,
                              const std::optional<std::string>& cancelled_by) {
    const std::string code = wait_status ? wait_status_text(*wait_status) : std::string("ended, its status unknown");
    switch (how) {
        case playbook_end_kind::no_end_recorded:
            return "no end recorded";
        case playbook_end_kind::booked_end:
            return "ended at its booked end: " + code;
        case playbook_end_kind::cancelled:
            return (cancelled_by ? "cancelled by " + *cancelled_by : std::string("cancelled")) + ": " + code;
        case playbook_end_kind::ended:
            break;
    }
    return code;
}

bool host_went_wrong(const playbook_host& host) { return host.failed > 0 || host.unreachable > 0; }

namespace {

// text, or its first bytes up to a character's start and "…".
std::string shortened(const std::string& text, std::size_t most) {
    if (text.size() <= most) return text;
    // text[cut] is the first byte left out; while it is a UTF-8 continuation byte the cut moves
    // back. With most 160 and a two-byte character at bytes 159 and 160, cut becomes 159 and the
    // character goes whole.
    std::size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

}  // namespace

std::string hosts_text(const std::vector<playbook_host>& hosts) {
    std::string text;
    const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    for (const playbook_host& host : hosts)
        if (host.unreachable > 0) add(host.host + " unreachable");
    for (const playbook_host& host : hosts) {
        // An unreachable host was named by the first loop, so it is not listed again even if tasks
        // failed on it too.
        if (host.unreachable > 0 || host.failed == 0) continue;
        std::string part = host.host + " failed";
        if (!host.failed_task.empty()) part += " at task '" + host.failed_task + "'";
        if (!host.message.empty()) part += ": " + shortened(host.message, HOST_MESSAGE_SHOWN);
        add(part);
    }
    return text;
}

}  // namespace expdeployd
